// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The loop's lock: another thread gets it only while the loop waits in poll, and what that
// thread did is seen by the loop's handlers once it wakes the loop. A bus that always has more
// to read takes only its share of each wake-up.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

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

// A connection that always has another message ready, up to limit: a peer flooding its bus
// faster than the bridge reads. Its descriptor is always readable.
class FloodedConnection final : public sdbus::IConnection {
  public:
    explicit FloodedConnection(std::size_t limit) : limit_(limit), fd_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FloodedConnection() override { ::close(fd_); }
    std::size_t Handled() const { return handled_; }

    bool processPendingRequest() override {
        if (handled_ == limit_) return false;
        ++handled_;
        return true;
    }
    PollData getEventLoopPollData() const override { return {fd_, POLLIN, handled_ == limit_ ? UINT64_MAX : 0}; }
    void requestName(const std::string&) override {}
    void releaseName(const std::string&) override {}
    std::string getUniqueName() const override { return ":1.0"; }
    void enterEventLoop() override {}
    void enterEventLoopAsync() override {}
    void leaveEventLoop() override {}
    void addObjectManager(const std::string&) override {}
    void setMethodCallTimeout(uint64_t) override {}
    uint64_t getMethodCallTimeout() const override { return 0; }
    void addObjectManager(const std::string&, sdbus::floating_slot_t) override {}
    sdbus::Slot addMatch(const std::string&, sdbus::message_handler) override { return {}; }
    void addMatch(const std::string&, sdbus::message_handler, sdbus::floating_slot_t) override {}

  private:
    const std::size_t limit_;
    std::size_t handled_ = 0;
    const int fd_;
};

TEST(Loop, AFloodedBusLeavesRoomForTheOtherBusTheDescriptorsAndTheTimers) {
    constexpr std::size_t kFlood = 100000;
    Bridge::Loop loop;
    FloodedConnection flooded(kFlood);
    FloodedConnection other(kFlood);
    loop.AddBus(flooded, nullptr);
    loop.AddBus(other, nullptr);
    const int wake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::size_t floodedAtDescriptor = kFlood, otherAtDescriptor = 0, floodedAtTimer = kFlood;
    loop.Watch(wake, [&] {
        std::uint64_t n = 0;
        ASSERT_EQ(::read(wake, &n, sizeof n), static_cast<ssize_t>(sizeof n));
        floodedAtDescriptor = flooded.Handled();
        otherAtDescriptor = other.Handled();
    });
    loop.After(0, [&] {
        floodedAtTimer = flooded.Handled();
        loop.Quit();
    });
    loop.Run();
    ::close(wake);
    // The first wake-up already served everything, each bus only its share of it.
    EXPECT_EQ(floodedAtDescriptor, Bridge::Loop::kMessagesPerWakeup);
    EXPECT_EQ(otherAtDescriptor, Bridge::Loop::kMessagesPerWakeup);
    EXPECT_EQ(floodedAtTimer, Bridge::Loop::kMessagesPerWakeup);
}

}  // namespace
