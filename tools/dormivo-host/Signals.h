// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// SIGINT, SIGTERM and SIGHUP, taken on a thread of the host's own and turned into WM_QUIT for the
// main thread, so that the stop runs where every other library call runs.
#pragma once

#include <thread>

#include "dormivo/Types.h"

namespace Host {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread it starts later; call
// it first in main. Also ignores SIGPIPE: a reader that goes away must not kill the host
// before it has stopped the library.
void BlockStopSignals();

class SignalWatcher {
  public:
    SignalWatcher() = default;
    ~SignalWatcher() { Stop(); }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Each of the three posts WM_QUIT to the thread mainThreadId.
    bool Start(DWORD mainThreadId);
    void Stop();

  private:
    void Run(DWORD mainThreadId);

    int signalFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace Host
