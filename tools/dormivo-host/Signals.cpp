// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-host/Signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "dormivo/Window.h"
#include "tools/common/Output.h"

namespace Host {

bool SignalWatcher::Start(DWORD mainThreadId) {
    const sigset_t set = StopSignals();
    signalFd_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
    stopFd_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!signalFd_ || !stopFd_) {
        Stop();
        return false;
    }
    thread_ = std::thread([this, mainThreadId] { Run(mainThreadId); });
    return true;
}

void SignalWatcher::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(stopFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {}
        thread_.join();
    }
    signalFd_.Reset();
    stopFd_.Reset();
}

void SignalWatcher::Run(DWORD mainThreadId) {
    for (;;) {
        pollfd fds[2] = {{signalFd_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(signalFd_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        PrintError("%s received: stopping", SignalText(static_cast<int>(info.ssi_signo)));
        if (!PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0)) {
            PrintError("cannot post the stop to the main thread");
        }
    }
}

}  // namespace Host
