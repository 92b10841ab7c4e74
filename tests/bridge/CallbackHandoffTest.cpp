// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The change-state callback's hand-off: acted on at once on the library's thread while the main
// thread polls, else by the main thread; the main thread is told either way, and nothing is
// acted on twice.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "dormivo/Kernel.h"
#include "dormivo/Window.h"
#include "tools/dormivo-bridge/CallbackHandoff.h"

namespace {

using Bridge::CallbackHandoff;

struct Acted {
    DWORD Code;
    bool OnMainThread;
};

class Handoff : public ::testing::Test {
  protected:
    void SetUp() override {
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
        main_ = GetCurrentThreadId();
        handoff_.SetMainThread(main_);
    }

    void ForwardFromAnotherThread(DWORD code) {
        std::thread([this, code] { CallbackHandoff::Forward(&handoff_, code); }).join();
    }

    // The main thread's turn: every thread message handled as the service does.
    void Pump() {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            EXPECT_TRUE(handoff_.OnMessage(msg)) << "message " << msg.message;
            ++told_;
        }
    }

    std::mutex lock_;
    DWORD main_ = 0;
    std::vector<Acted> acted_;
    int told_ = 0;
    CallbackHandoff handoff_{lock_, [this](DWORD code) { acted_.push_back({code, GetCurrentThreadId() == main_}); }};
};

TEST_F(Handoff, WhileTheMainThreadPollsTheCallbackActsAtOnceAndTellsIt) {
    ForwardFromAnotherThread(7);
    ASSERT_EQ(acted_.size(), 1u);
    EXPECT_EQ(acted_[0].Code, 7u);
    EXPECT_FALSE(acted_[0].OnMainThread);
    Pump();
    EXPECT_EQ(told_, 1);
    EXPECT_EQ(acted_.size(), 1u) << "the main thread does not act again";
}

TEST_F(Handoff, ABusyMainThreadActsItselfInOrder) {
    {
        std::lock_guard<std::mutex> busy(lock_);
        ForwardFromAnotherThread(1);
        ForwardFromAnotherThread(2);
        EXPECT_TRUE(acted_.empty()) << "the callback gave up waiting for the lock";
    }
    Pump();
    ASSERT_EQ(acted_.size(), 2u);
    EXPECT_EQ(acted_[0].Code, 1u);
    EXPECT_EQ(acted_[1].Code, 2u);
    EXPECT_TRUE(acted_[0].OnMainThread && acted_[1].OnMainThread);
}

TEST_F(Handoff, ACallbackOnTheMainThreadItselfIsLeftToItsPump) {
    // The main thread may hold the lock already: it must not wait for itself.
    std::lock_guard<std::mutex> held(lock_);
    CallbackHandoff::Forward(&handoff_, 3);
    EXPECT_TRUE(acted_.empty());
    Pump();
    ASSERT_EQ(acted_.size(), 1u);
    EXPECT_TRUE(acted_[0].OnMainThread);
}

TEST_F(Handoff, OtherMessagesAreNotItsOwn) {
    MSG msg{};
    msg.message = CallbackHandoff::kMessage + 1;
    EXPECT_FALSE(handoff_.OnMessage(msg));
    msg.message = CallbackHandoff::kMessage;
    msg.hwnd = reinterpret_cast<HWND>(0x10000);  // a window's message of the same number
    EXPECT_FALSE(handoff_.OnMessage(msg));
    EXPECT_TRUE(acted_.empty());
}

TEST(TakeSoon, TakesAFreeLockAndGivesUpOnAHeldOne) {
    std::mutex lock;
    ASSERT_TRUE(Bridge::TakeSoon(lock));
    bool other = true;
    std::thread([&] { other = Bridge::TakeSoon(lock); }).join();
    EXPECT_FALSE(other);
    lock.unlock();
}

}  // namespace
