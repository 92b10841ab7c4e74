// dormivo-power: writes power transitions into the monitor queue of a running host, from
// another process, the way the device's power manager would.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ErrorText.h"
#include "Platform/Kernel.h"
#include "Platform/MsgQueue.h"
#include "Platform/Power.h"
#include "Runtime/WideString.h"
#include "tools/dormivo-power/PowerEvent.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

void PrintHelp() {
    std::printf(
        "Usage: dormivo-power --pid PID [--message N] [--bytes N] EVENT...\n"
        "\n"
        "Writes one POWER_BROADCAST record per EVENT, in order, into the monitor queue of the\n"
        "running host with process id PID (the queue named \"0x\" and PID in lower-case hex,\n"
        "which the library opens at InitDormivo). The host reacts as to its power manager.\n"
        "\n"
        "EVENT   %s,\n"
        "        or a flags number (decimal or 0x hex), e.g. 0x00110000\n"
        "        (resume is 0x12010000: password, backlight on and on together)\n"
        "\n"
        "Options:\n"
        "  --pid PID      the host's process id (decimal or 0x hex); required\n"
        "  --message N    the record's Message field (default 1, a transition; others are\n"
        "                 logged by the library as unhandled)\n"
        "  --bytes N      send only the first N bytes of the 16-byte record (0..16): a short\n"
        "                 message, which the library skips\n"
        "  --help         this text\n"
        "\n"
        "Each write is made without waiting: a queue that already holds 3 messages is full.\n"
        "Exit code 0 when every message was written; 1 with a message on stderr when the host\n"
        "has no queue, the queue is full, or an argument is bad.\n",
        PowerEvent::NameList());
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "dormivo-power: %s\n", text.c_str());
    return kExitFailed;
}

std::string ErrorText(DWORD code) {
    WCHAR text[256] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, 256, nullptr) == 0) {
        return "error " + std::to_string(code);
    }
    std::string narrow = WideToUtf8(text);
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r' || narrow.back() == ' ')) {
        narrow.pop_back();
    }
    return narrow + " (error " + std::to_string(code) + ")";
}

struct Arguments {
    DWORD Pid = 0;
    bool HasPid = false;
    DWORD Message = PBT_TRANSITION;
    DWORD Bytes = sizeof(POWER_BROADCAST);
    std::vector<std::string> Events;
    std::vector<DWORD> Flags;
};

// Returns an empty text on success, else what is wrong.
std::string ParseArguments(int argc, char** argv, Arguments& args, bool& help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The option's number; argv[i] is then the text it was read from.
        auto value = [&]() -> std::optional<DWORD> {
            if (i + 1 >= argc) return std::nullopt;
            return PowerEvent::ParseNumber(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            help = true;
            return {};
        } else if (arg == "--pid") {
            const bool present = i + 1 < argc;
            const auto pid = value();
            if (!pid || *pid == 0) {
                return present ? "--pid needs a process id greater than 0, not '" + std::string(argv[i]) + "'"
                               : "--pid needs a process id";
            }
            args.Pid = *pid;
            args.HasPid = true;
        } else if (arg == "--message") {
            const bool present = i + 1 < argc;
            const auto message = value();
            if (!message) {
                return present ? "--message needs a 32-bit number, not '" + std::string(argv[i]) + "'"
                               : "--message needs a number";
            }
            args.Message = *message;
        } else if (arg == "--bytes") {
            const bool present = i + 1 < argc;
            const auto bytes = value();
            if (!bytes || *bytes > sizeof(POWER_BROADCAST)) {
                return present ? "--bytes needs a count from 0 to 16, not '" + std::string(argv[i]) + "'"
                               : "--bytes needs a count from 0 to 16";
            }
            args.Bytes = *bytes;
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            return "unknown option '" + arg + "'";
        } else {
            const auto flags = PowerEvent::ParseFlags(arg);
            if (!flags) {
                return "unknown event '" + arg + "': use " + PowerEvent::NameList() +
                       ", or a flags number (decimal or 0x hex)";
            }
            args.Events.push_back(arg);
            args.Flags.push_back(*flags);
        }
    }
    if (!args.HasPid) return "--pid PID is required";
    if (args.Events.empty()) return "no EVENT given";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    bool help = false;
    if (const std::string error = ParseArguments(argc, argv, args, help); !error.empty()) {
        return Fail(error + " (see dormivo-power --help)");
    }
    if (help) {
        PrintHelp();
        return kExitOk;
    }

    char name[32];
    std::snprintf(name, sizeof name, "0x%x", args.Pid);
    const std::u16string wideName = Utf8ToWide(name);
    // The write end exactly as the library itself opens it.
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
    HANDLE queue = OpenMsgQueueByName(wideName.c_str(), &options);
    if (queue == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return Fail("process " + std::to_string(args.Pid) + " has no monitor queue '" + name +
                        "' (is dormivo-host running there, with InitDormivo done?)");
        }
        return Fail(std::string("cannot open the monitor queue '") + name + "': " + ErrorText(error));
    }

    int result = kExitOk;
    for (std::size_t i = 0; i < args.Flags.size(); ++i) {
        POWER_BROADCAST record{};
        record.Message = args.Message;
        record.Flags = args.Flags[i];
        record.Length = 0;
        if (!WriteMsgQueue(queue, &record, args.Bytes, 0, 0)) {
            const DWORD error = GetLastError();
            const std::string which = "message " + std::to_string(i + 1) + " of " +
                                      std::to_string(args.Flags.size()) + " (" + args.Events[i] + ")";
            if (error == ERROR_TIMEOUT) {
                Fail("queue '" + std::string(name) + "' is full: " + which + " not written; " +
                     std::to_string(i) + " written before it");
            } else {
                Fail("cannot write " + which + " into '" + name + "': " + ErrorText(error));
            }
            result = kExitFailed;
            break;
        }
    }
    CloseMsgQueue(queue);
    return result;
}
