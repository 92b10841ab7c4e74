// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-power: writes power transitions into the monitor queue of a running host, from
// another process, the way the device's power manager would.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Project.h"
#include "Runtime/WideString.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Ownership.h"
#include "dormivo/Power.h"
#include "tools/common/CommandLine.h"
#include "tools/common/PowerEvent.h"
#include "tools/common/ToolSupport.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

constexpr char kProgram[] = "dormivo-power";

std::string HelpText() {
    char text[2048];
    std::snprintf(text, sizeof text,
                  "Usage: dormivo-power --pid PID [--message N] [--bytes N] EVENT...\n"
                  "\n"
                  "Writes one POWER_BROADCAST record per EVENT, in order, into the monitor queue\n"
                  "of the running host with process id PID (the queue named \"0x\" and PID in\n"
                  "lower-case hex, which the library opens at InitDormivo). The host reacts as to\n"
                  "its power manager.\n"
                  "\n"
                  "%s"
                  "        or a flags number (decimal or 0x hex), e.g. 0x00110000\n"
                  "        (resume is 0x%08x: password, backlight on and on together)\n"
                  "\n"
                  "Options:\n"
                  "  --pid PID      the host's process id (decimal or 0x hex); required\n"
                  "  --message N    the record's Message field (default 1, a transition;\n"
                  "                 others are logged by the library as unhandled)\n"
                  "  --bytes N      send only the first N bytes of the 16-byte record (0..16):\n"
                  "                 a short message, which the library skips\n"
                  "  -h, --help     this text\n"
                  "  --version      the version of the program\n"
                  "\n"
                  "Each write is made without waiting: a queue that already holds %u messages\n"
                  "is full.\n"
                  "\n"
                  "Exit status: 0 done (every message written), 1 failed (the host has no queue\n"
                  "or has ended, or the queue is full), 2 a bad command line.\n",
                  ToolSupport::WrapWords("EVENT   ", std::string(PowerEvent::NameList()) + ",", 8).c_str(),
                  static_cast<unsigned>(POWER_STATE_RESUME), static_cast<unsigned>(MONITOR_QUEUE_MAX_MESSAGES));
    return text;
}

int Fail(const std::string& text) { return ToolSupport::Fail(kProgram, text); }

std::string ErrorText(DWORD code) {
    return ToolSupport::SystemErrorText(code) + " (error " + std::to_string(code) + ")";
}

struct Arguments {
    DWORD Pid = 0;
    DWORD Message = PBT_TRANSITION;
    DWORD Bytes = sizeof(POWER_BROADCAST);
    std::vector<std::string> Events;
    std::vector<DWORD> Flags;
};

// The option's number, or the parser's error naming the option.
DWORD Number(const std::string& option, const std::string& text, const char* what, DWORD min, DWORD max) {
    const auto value = PowerEvent::ParseNumber(text);
    if (!value || *value < min || *value > max) ToolSupport::BadArgument(option, what, text);
    return *value;
}

// Reads the command line; nothing when the messages are to be written, else the exit code.
std::optional<int> ParseArguments(int argc, char** argv, Arguments& args) {
    CLI::App app{"", kProgram};
    ToolSupport::AddStandardFlags(app, kProgram);
    app.add_option_function<std::string>(
           "--pid",
           [&](const std::string& t) { args.Pid = Number("--pid", t, "a process id greater than 0", 1, 0xFFFFFFFF); },
           "the host's process id")
        ->type_name("PID")
        ->required();
    app.add_option_function<std::string>(
           "--message",
           [&](const std::string& t) { args.Message = Number("--message", t, "a 32-bit number", 0, 0xFFFFFFFF); },
           "the record's Message field")
        ->type_name("N");
    app.add_option_function<std::string>(
           "--bytes",
           [&](const std::string& t) {
               args.Bytes = Number("--bytes", t, "a count from 0 to 16", 0, sizeof(POWER_BROADCAST));
           },
           "how much of the record to send")
        ->type_name("N");
    app.add_option("EVENT", args.Events, "the events, in order")->type_name("EVENT")->required();
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (const std::optional<int> done = ToolSupport::ParseCommandLine(app, words, kProgram, HelpText())) {
        return done;
    }
    for (const std::string& event : args.Events) {
        const auto flags = PowerEvent::ParseFlags(event);
        if (!flags) {
            return ToolSupport::BadCommandLine(kProgram, "unknown event '" + ToolSupport::Shown(event) + "': use " +
                                                             PowerEvent::NameList() +
                                                             ", or a flags number (decimal or 0x hex)");
        }
        args.Flags.push_back(*flags);
    }
    return std::nullopt;
}

// Whether the process runs at all (it may be another user's).
bool ProcessExists(DWORD pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
    ToolSupport::ReopenClosedStandardStreams();
    Arguments args;
    if (const std::optional<int> done = ParseArguments(argc, argv, args)) return *done;

    char name[MONITOR_QUEUE_NAME_MIN_CHARS];
    FormatMonitorQueueName(name, sizeof name, args.Pid);
    const std::u16string wideName = Utf8ToWide(name);
    // The write end exactly as the library itself opens it.
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, MONITOR_QUEUE_MAX_MESSAGES, MONITOR_QUEUE_MAX_MESSAGE, FALSE};
    const std::string pid = std::to_string(args.Pid);
    const Platform::UniqueMsgQueue queue(OpenMsgQueueByName(wideName.c_str(), &options));
    if (!queue) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND && !ProcessExists(args.Pid)) {
            return Fail("process " + pid + ": no such process");
        }
        if (error == ERROR_FILE_NOT_FOUND) {
            return Fail("process " + pid + " has no monitor queue '" + name +
                        "' (is dormivo-host running there, with InitDormivo done?)");
        }
        return Fail(std::string("cannot open the monitor queue '") + name + "': " + ErrorText(error));
    }
    // A queue under the id that its process does not hold was left behind by a host killed
    // before it could remove it, and nothing reads it: either no process has that id any more,
    // or a new one has it (ids are reused) and has not made its own queue.
    if (!ProcessExists(args.Pid)) {
        return Fail("process " + pid + ": no such process (its monitor queue '" + name +
                    "' was left behind when it ended)");
    }
    if (!MsgQueueHeldBy(queue.Get(), args.Pid)) {
        return Fail("process " + pid + " has no monitor queue open ('" + name +
                    "' was left behind by an earlier process with that id; is dormivo-host running there, with "
                    "InitDormivo done?)");
    }

    int result = kExitOk;
    for (std::size_t i = 0; i < args.Flags.size(); ++i) {
        POWER_BROADCAST record{};
        record.Message = args.Message;
        record.Flags = args.Flags[i];
        record.Length = 0;
        if (!WriteMsgQueue(queue.Get(), &record, args.Bytes, 0, 0)) {
            const DWORD error = GetLastError();
            const std::string which = "message " + std::to_string(i + 1) + " of " + std::to_string(args.Flags.size()) +
                                      " (" + args.Events[i] + ")";
            if (error == ERROR_TIMEOUT) {
                Fail("queue '" + std::string(name) + "' is full: " + which + " not written; " + std::to_string(i) +
                     " written before it");
            } else {
                Fail("cannot write " + which + " into '" + name + "': " + ErrorText(error));
            }
            result = kExitFailed;
            break;
        }
    }
    return result;
}
