// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-host/Commands.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <vector>

#include "dormivo/Power.h"
#include "tools/common/Output.h"
#include "tools/common/PowerEvent.h"
#include "tools/common/ToolSupport.h"
#include "tools/timeline/Timeline.h"

namespace Host {

namespace {

// A longer line is not a command of ours; it is refused whole.
constexpr std::size_t kMaxLine = 4096;
const char kTooLong[] = "\x01too-long";

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A word of the command line as messages show it.
std::string Shown(const std::string& text) { return ToolSupport::Shown(text); }

bool NeedLoaded(Session& session, const std::string& command) {
    if (session.Loaded()) return true;
    PrintError("%s: the library is not loaded (use load)", command.c_str());
    return false;
}

}  // namespace

bool CommandReader::Start(int fd, DWORD mainThreadId) {
    stopFd_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!stopFd_) return false;
    thread_ = std::thread([this, fd, mainThreadId] { Run(fd, mainThreadId); });
    return true;
}

void CommandReader::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(stopFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {}
        thread_.join();
    }
    stopFd_.Reset();
}

std::deque<std::string> CommandReader::Take() {
    std::lock_guard<std::mutex> lock(lock_);
    std::deque<std::string> taken;
    taken.swap(lines_);
    return taken;
}

void CommandReader::Push(std::string line, DWORD mainThreadId) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.push_back(std::move(line));
    }
    PostThreadMessageW(mainThreadId, WM_HOST_COMMANDS, 0, 0);
}

void CommandReader::Run(int fd, DWORD mainThreadId) {
    std::string pending;
    bool discarding = false;  // inside a line that was too long
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                if (!discarding) Push(pending, mainThreadId);
                pending.clear();
                discarding = false;
            } else if (!discarding) {
                pending += c;
                if (pending.size() > kMaxLine) {
                    Push(kTooLong, mainThreadId);
                    pending.clear();
                    discarding = true;
                }
            }
        }
    }
    if (!pending.empty() && !discarding) Push(pending, mainThreadId);
    Push("quit", mainThreadId);
}

bool RunCommand(Session& session, const std::string& line) {
    if (line == kTooLong) {
        PrintError("command line longer than %zu characters ignored", kMaxLine);
        return true;
    }
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::vector<std::string> words = Words(text);
    if (words.empty() || words[0][0] == '#') return true;
    const std::string& command = words[0];
    const std::size_t extra = words.size() - 1;
    auto noArguments = [&]() {
        if (extra == 0) return true;
        PrintError("%s takes no argument: '%s' ignored", Shown(command).c_str(), Shown(text).c_str());
        return false;
    };

    if (command == "quit") {
        if (!noArguments()) return true;
        return false;
    }
    if (command == "init") {
        std::optional<DWORD> method;
        if (extra > 1) {
            PrintError("usage: init [METHOD]");
            return true;
        }
        if (extra == 1) {
            method = PowerEvent::ParseNumber(words[1]);
            if (!method) {
                PrintError("init: METHOD must be a 32-bit number, not '%s'", Shown(words[1]).c_str());
                return true;
            }
        }
        if (NeedLoaded(session, command)) session.Init(method);
        return true;
    }
    if (command == "init-null") {
        if (noArguments() && NeedLoaded(session, command)) session.InitNull();
        return true;
    }
    if (command == "deinit") {
        if (noArguments() && NeedLoaded(session, command)) session.DeInit();
        return true;
    }
    if (command == "unload") {
        if (!noArguments()) return true;
        std::string error;
        if (!session.Unload(error)) PrintError("unload: %s", error.c_str());
        return true;
    }
    if (command == "load") {
        if (!noArguments()) return true;
        std::string error;
        if (!session.Load(error)) PrintError("load: %s", error.c_str());
        return true;
    }
    if (command == "power") {
        if (extra != 1) {
            PrintError("usage: power EVENT (%s, or a flags number)", PowerEvent::NameList());
            return true;
        }
        const auto flags = PowerEvent::ParseFlags(words[1]);
        if (!flags) {
            PrintError("power: unknown event '%s': use %s, or a flags number", Shown(words[1]).c_str(),
                       PowerEvent::NameList());
            return true;
        }
        if (session.GetTimeline() != nullptr)
            session.GetTimeline()->PowerBroadcast(*flags, PowerEvent::Describe(*flags));
        const DWORD queues = BroadcastPowerTransition(*flags);
        PrintError("power: %s broadcast to %u queue%s", PowerEvent::Describe(*flags).c_str(), queues,
                   queues == 1 ? "" : "s");
        return true;
    }
    PrintError("unknown command '%s' (init [METHOD], init-null, deinit, unload, load, power EVENT, quit)",
               Shown(command).c_str());
    return true;
}

}  // namespace Host
