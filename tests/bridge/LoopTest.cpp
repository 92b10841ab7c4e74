// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The loop's lock: another thread gets it only while the loop waits in poll, and what that
// thread did is seen by the loop's handlers once it wakes the loop.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tools/dormivo-bridge/Loop.h"

namespace {

using namespace std::chrono_literals;

bool TakeWithin(std::mutex& lock, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

TEST(Loop, AnotherThreadHoldsTheLockOnlyWhileTheLoopPolls) {
    Bridge::Loop loop;
    std::mutex lock;
    std::unique_lock<std::mutex> held(lock);
    loop.ReleaseWhilePolling(lock);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);

    int changedByOther = 0;  // guarded by lock
    bool otherGotIt = false;
    std::atomic<bool> otherTookItInHandler{true};
    loop.Watch(wake, [&] {
        std::uint64_t n = 0;
        ASSERT_EQ(::read(wake, &n, sizeof n), static_cast<ssize_t>(sizeof n));
        EXPECT_EQ(changedByOther, 1);  // the other thread's change, seen under the lock
        // While a handler runs, the loop's thread holds the lock: the other thread waits.
        std::thread probe([&] {
            const bool took = TakeWithin(lock, 20ms);
            if (took) lock.unlock();
            otherTookItInHandler = took;
        });
        probe.join();
        loop.Quit();
    });
    loop.After(5000, [&] { loop.Quit(); });  // a lock never released must not hang the test

    std::thread other([&] {
        if (!TakeWithin(lock, 2000ms)) return;
        otherGotIt = true;
        ++changedByOther;
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        lock.unlock();
    });
    loop.Run();
    other.join();
    ::close(wake);

    EXPECT_TRUE(otherGotIt);
    EXPECT_EQ(changedByOther, 1);
    EXPECT_FALSE(otherTookItInHandler.load());
}

}  // namespace
