// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The hand-off of the library's change-state callback to the bridge's main thread.
//
// The callback runs on the library's monitor thread. When the main thread sleeps in its poll,
// the callback acts there and then, under the lock the main thread gives up only in poll:
// waking the main thread first would put one more thread wake-up between the transition and
// the player's Pause. The main thread is told in either case, by a thread message: it acts
// itself when the callback could not (it was busy, in order with the window messages of the
// transitions), and it polls again with whatever the act changed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "dormivo/Window.h"

namespace Bridge {

// How long the monitor thread waits for the main thread to reach its poll before it leaves
// the callback's work to the main thread: the main thread is seldom busy for more than a few
// handlers, and this bounds what the library's monitor thread (and a stop that waits for it)
// can be held by the bridge. The first part of the wait spins: the library posts each
// transition's window message before it calls back, so the main thread is usually awake and
// handling that message, about to poll again; a waiter put to sleep would cost the thread
// wake-up that this path is there to save. The rest of the wait looks again every 100 µs.
inline constexpr std::chrono::microseconds kCallbackLockSpin{200};
inline constexpr std::chrono::milliseconds kCallbackLockWait{2};

// Takes lock within kCallbackLockWait; false (lock not held) when it could not.
bool TakeSoon(std::mutex& lock);

class CallbackHandoff {
  public:
    // The thread message that tells the main thread: wParam is the code, lParam 1 when the
    // callback has already acted on it, else 0.
    static constexpr UINT kMessage = WM_APP + 2;

    using Act = std::function<void(DWORD code)>;
    // lock: what the main thread holds but while it polls. act: the callback's work, run under
    // lock on whichever thread gets to it.
    CallbackHandoff(std::mutex& lock, Act act) : lock_(lock), act_(std::move(act)) {}

    // The main thread: the thread whose queue is told. Call on it before the library starts.
    void SetMainThread(DWORD threadId) { mainThread_ = threadId; }

    // The change-state callback (self is this hand-off).
    static void Forward(void* self, DWORD code);

    // On the main thread, for one thread message: false when it is not the hand-off's; else
    // true, having acted on it when the callback had not.
    bool OnMessage(const MSG& msg);

  private:
    std::mutex& lock_;
    Act act_;
    DWORD mainThread_ = 0;
};

}  // namespace Bridge
