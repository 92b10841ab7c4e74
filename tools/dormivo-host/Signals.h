// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// SIGINT, SIGTERM and SIGHUP, taken on a thread of the host's own and turned into WM_QUIT for the
// main thread, so that the stop runs where every other library call runs.
#pragma once

#include <thread>

#include "dormivo/Ownership.h"
#include "dormivo/Types.h"
#include "tools/common/StopSignals.h"

namespace Host {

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

    Platform::UniqueFd signalFd_;
    Platform::UniqueFd stopFd_;
    std::thread thread_;
};

}  // namespace Host
