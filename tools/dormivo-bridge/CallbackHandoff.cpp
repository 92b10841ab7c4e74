// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/CallbackHandoff.h"

#include <pthread.h>

#include <thread>

#include "dormivo/Kernel.h"
#include "tools/common/Output.h"

namespace Bridge {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

bool TakeSoon(std::mutex& lock) {
    const auto start = std::chrono::steady_clock::now();
    while (!lock.try_lock()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kCallbackLockWait) return false;
        if (waited < kCallbackLockSpin) {
            CpuRelax();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return true;
}

void CallbackHandoff::Forward(void* self, DWORD code) {
    auto* h = static_cast<CallbackHandoff*>(self);
    LPARAM acted = 0;
    if (GetCurrentThreadId() != h->mainThread_) {
        // A forced end of this thread must not land inside a bus call, with the lock held.
        int cancelState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        if (TakeSoon(h->lock_)) {
            std::lock_guard<std::mutex> held(h->lock_, std::adopt_lock);
            h->act_(code);
            acted = 1;
        }
        pthread_setcancelstate(cancelState, nullptr);
    }
    if (!PostThreadMessageW(h->mainThread_, kMessage, code, acted)) {
        Host::PrintError("cannot pass callback %u to the main thread", code);
    }
}

bool CallbackHandoff::OnMessage(const MSG& msg) {
    if (msg.hwnd != nullptr || msg.message != kMessage) return false;
    if (msg.lParam == 0) act_(static_cast<DWORD>(msg.wParam));
    return true;
}

}  // namespace Bridge
