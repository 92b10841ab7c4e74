// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Windows: lookup, lifetime, posting to the owner's thread, the message calls' filters and
// waits, faults and reset.
#include <poll.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Project.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/Window.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr DWORD kBound = 10000;
constexpr WCHAR kClass[] = u"ZNK WMP Control Plug-in";

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
    TestSupport::TempDeviceRoot root_;
};

TEST_F(WindowTest, FindsWindowsByClassWithoutCaseAndByExactName) {
    HWND plugin = CreateTopLevelWindowW(kClass, u"Player");
    HWND other = CreateTopLevelWindowW(u"OtherClass", nullptr);
    ASSERT_TRUE(plugin && other);
    struct Case {
        LPCWSTR Class;
        LPCWSTR Name;
        HWND Expected;
    };
    const Case cases[] = {
        {kClass, nullptr, plugin},
        {u"znk wmp control plug-in", nullptr, plugin},
        {u"ZNK WMP CONTROL PLUG-IN", u"Player", plugin},
        {kClass, u"player", nullptr},
        {kClass, u"Other", nullptr},
        {u"ZNK WMP Control Plug", nullptr, nullptr},
        {u"otherclass", u"", other},
        {u"Missing", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TestSupport::Narrow(c.Class) + " / " + (c.Name ? TestSupport::Narrow(c.Name) : "(any)"));
        EXPECT_EQ(FindWindowW(c.Class, c.Name), c.Expected);
    }
    EXPECT_TRUE(DestroyWindow(plugin));
    EXPECT_TRUE(DestroyWindow(other));
}

TEST_F(WindowTest, ADestroyedWindowIsGoneAndItsHandleNeverComesBack) {
    HWND first = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(IsWindow(first));
    EXPECT_TRUE(PostMessageW(first, WM_USER, 1, 2));
    EXPECT_TRUE(DestroyWindow(first));

    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(first, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "what was posted to it went with it";

    HWND second = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(FindWindowW(kClass, nullptr), second);
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_TRUE(DestroyWindow(second));
}

struct Owner {
    std::atomic<HWND> Window{nullptr};
    std::atomic<DWORD> ThreadId{0};
    std::vector<MSG> Received;  // read by the test after the thread has ended
    BOOL LastResult = -2;
    WPARAM QuitCode = 0;
};

// The owner's thread: creates its window, then takes messages until WM_QUIT.
DWORD OwnerLoop(void* p) {
    auto* o = static_cast<Owner*>(p);
    o->ThreadId = GetCurrentThreadId();
    o->Window = CreateTopLevelWindowW(kClass, u"owned");
    MSG msg{};
    for (;;) {
        const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        o->LastResult = r;
        if (r <= 0) break;
        o->Received.push_back(msg);
    }
    o->QuitCode = msg.wParam;
    return static_cast<DWORD>(o->Received.size());
}

TEST_F(WindowTest, PostedMessagesReachTheOwnersThread) {
    Owner owner;
    HANDLE t = CreateThread(nullptr, 0, OwnerLoop, &owner, 0, nullptr);
    ASSERT_NE(t, nullptr);
    HWND w = nullptr;
    for (int i = 0; i < 1000 && (w = FindWindowW(kClass, u"owned")) == nullptr; ++i) Sleep(2);
    ASSERT_NE(w, nullptr);

    // Another thread may not destroy it.
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(w));

    EXPECT_TRUE(PostMessageW(w, 0xD2A, 0x00800000, 0));
    EXPECT_TRUE(PostThreadMessageW(owner.ThreadId, WM_APP, 5, -6));
    EXPECT_TRUE(PostThreadMessageW(owner.ThreadId, WM_QUIT, 17, 0));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);

    ASSERT_EQ(owner.Received.size(), 2u);
    EXPECT_EQ(owner.Received[0].hwnd, w);
    EXPECT_EQ(owner.Received[0].message, 0xD2Au);
    EXPECT_EQ(owner.Received[0].wParam, 0x00800000u);
    EXPECT_EQ(owner.Received[0].lParam, 0);
    EXPECT_EQ(owner.Received[1].hwnd, nullptr);
    EXPECT_EQ(owner.Received[1].message, static_cast<UINT>(WM_APP));
    EXPECT_EQ(owner.Received[1].lParam, -6);
    EXPECT_EQ(owner.LastResult, FALSE);
    EXPECT_EQ(owner.QuitCode, 17u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 2u);

    // The window and the queue ended with their thread.
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(owner.ThreadId, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(WindowTest, FiltersPickMessagesAndQuitComesLast) {
    HWND a = CreateTopLevelWindowW(u"A", nullptr);
    HWND b = CreateTopLevelWindowW(u"B", nullptr);
    ASSERT_TRUE(a && b);
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 2, 0));
    ASSERT_TRUE(PostMessageW(a, WM_USER + 3, 3, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 4, 0));

    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 2, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u) << "PM_NOREMOVE left it in place";
    ASSERT_TRUE(PeekMessageW(&m, a, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP));
    // With the posted messages gone, the quit: it passes any filter.
    ASSERT_TRUE(PeekMessageW(&m, a, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    SetLastError(0);
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x9999), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DestroyWindow(a));
    EXPECT_TRUE(DestroyWindow(b));
}

TEST_F(WindowTest, MsgWaitForMessageWaitsForAPost) {
    EXPECT_EQ(MsgWaitForMessage(0), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMessage(20), WAIT_TIMEOUT);
    struct Poster {
        DWORD Target;
    } poster{GetCurrentThreadId()};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            Sleep(20);
            return PostThreadMessageW(static_cast<Poster*>(p)->Target, WM_APP, 9, 0) ? 0 : 1;
        },
        &poster, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(MsgWaitForMessage(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMessage(0), WAIT_OBJECT_0) << "waiting takes nothing";
    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(WindowTest, MessageTimesAreTickCountsAcrossTheWrap) {
    HWND w = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(w, nullptr);
    PlatformTest::SetTickCount(0xFFFFFFF0u);
    ASSERT_TRUE(PostMessageW(w, WM_USER, 0, 0));
    PlatformTest::SetTickCount(0x00000010u);
    ASSERT_TRUE(PostMessageW(w, WM_USER, 1, 0));
    MSG first{}, second{};
    ASSERT_TRUE(PeekMessageW(&first, nullptr, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&second, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(first.time, 0xFFFFFFF0u);
    EXPECT_EQ(second.time - first.time, 0x20u);
    EXPECT_TRUE(DestroyWindow(w));
}

TEST_F(WindowTest, InjectedFaultsFailEachCall) {
    HWND w = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(w, nullptr);
    struct Case {
        const char* Call;
        bool (*Fails)(HWND);
    };
    const Case cases[] = {
        {"CreateTopLevelWindowW", [](HWND) { return CreateTopLevelWindowW(u"X", nullptr) == nullptr; }},
        {"DestroyWindow", [](HWND h) { return !DestroyWindow(h); }},
        {"FindWindowW", [](HWND) { return FindWindowW(kClass, nullptr) == nullptr; }},
        {"IsWindow", [](HWND h) { return !IsWindow(h); }},
        {"PostMessageW", [](HWND h) { return !PostMessageW(h, WM_USER, 0, 0); }},
        {"PostThreadMessageW", [](HWND) { return !PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0); }},
        {"GetMessageW",
         [](HWND) {
             MSG m;
             return GetMessageW(&m, nullptr, 0, 0) == -1;
         }},
        {"PeekMessageW",
         [](HWND) {
             MSG m;
             return !PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
         }},
        {"MsgWaitForMessage", [](HWND) { return MsgWaitForMessage(0) == WAIT_FAILED; }},
        {"PostQuitMessage",
         [](HWND) {
             PostQuitMessage(1);
             MSG m;
             return !PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Call);
        PlatformTest::FailCall(c.Call, ERROR_NOT_ENOUGH_MEMORY);
        SetLastError(0);
        EXPECT_TRUE(c.Fails(w));
        if (std::string(c.Call) != "PostQuitMessage") {
            EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    // Nothing above changed anything: the window is there and no message waits.
    EXPECT_TRUE(IsWindow(w));
    MSG m{};
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(DestroyWindow(w));
}

TEST_F(WindowTest, ResetDestroysEveryWindowAndEmptiesTheQueues) {
    HWND w = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PostMessageW(w, WM_USER, 0, 0));
    PostQuitMessage(0);
    PlatformTest::Reset();
    EXPECT_FALSE(IsWindow(w));
    MSG m{};
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(MsgWaitForMessage(0), WAIT_TIMEOUT);
}

}  // namespace

namespace {

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A host with a poll loop of its own waits on the queue's descriptor and takes messages with
// PeekMessageW: readable while a message may wait, quiet once PeekMessageW found the queue
// empty, so that the loop neither misses a post nor spins.
TEST_F(WindowTest, TheQueueDescriptorIsReadableExactlyWhileMessagesWait) {
    const int fd = GetMessageQueueDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetMessageQueueDescriptor(), fd) << "one descriptor per queue";
    HWND w = CreateTopLevelWindowW(kClass, nullptr);
    ASSERT_NE(w, nullptr);
    MSG m{};
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(fd));

    ASSERT_TRUE(PostMessageW(w, WM_USER, 1, 0));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 2, 0));
    EXPECT_TRUE(Readable(fd));
    // A filtered look that leaves a message behind keeps the descriptor readable.
    ASSERT_TRUE(PeekMessageW(&m, w, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&m, w, 0, 0, PM_REMOVE));
    EXPECT_TRUE(Readable(fd)) << "the thread message still waits";
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(fd));

    // From another thread, as the library's monitor thread posts.
    struct Poster {
        DWORD Target;
    } poster{GetCurrentThreadId()};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD { return PostThreadMessageW(static_cast<Poster*>(p)->Target, WM_APP, 3, 0) ? 0 : 1; },
        &poster, 0, nullptr);
    ASSERT_NE(t, nullptr);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(kBound)), 1);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));

    // A quit counts as waiting until it is taken.
    PostQuitMessage(0);
    EXPECT_TRUE(Readable(fd));
    EXPECT_TRUE(PeekMessageW(&m, w, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(DestroyWindow(w));

    PlatformTest::FailCall("GetMessageQueueDescriptor", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(0);
    EXPECT_EQ(GetMessageQueueDescriptor(), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
