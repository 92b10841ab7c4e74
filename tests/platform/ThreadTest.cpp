// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Threads: start, wait, exit codes, handle errors, and the forced end at each kind of
// blocking point.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Window.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr DWORD kBound = 10000;  // bounds every wait, so a broken platform fails instead of hanging

std::u16string UniqueQueueName() {
    static std::atomic<int> sequence{0};
    return TestSupport::Widen("thread-test." + std::to_string(::getpid()) + "." + std::to_string(sequence++));
}

class ThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
    TestSupport::TempDeviceRoot root_;
};

// A pipe the thread blocks on, as host code would.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void Release() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    void Wait() const {
        char c = 0;
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {}
    }
    int fds[2] = {-1, -1};
};

struct Shared {
    Pipe Gate;
    std::atomic<DWORD> SeenId{0};
    std::atomic<bool> Started{false};
    std::atomic<bool> Unwound{false};      // set by a destructor on the thread's stack
    std::atomic<bool> PassedBlock{false};  // set after the blocking point: must never be seen after a forced end
    std::atomic<bool> LeftSection{false};
    std::atomic<bool> TerminateIssued{false};
    CRITICAL_SECTION Section{};
    HANDLE Queue = nullptr;
    std::atomic<HANDLE> Self{nullptr};
    std::atomic<HANDLE> Inner{nullptr};
    std::atomic<DWORD> SelfResult{0};
    std::atomic<DWORD> SelfError{0};
};

struct SetOnUnwind {
    std::atomic<bool>& Flag;
    ~SetOnUnwind() { Flag = true; }
};

DWORD WaitOnGate(void* p) {
    auto* s = static_cast<Shared*>(p);
    s->SeenId = GetCurrentThreadId();
    s->Started = true;
    s->Gate.Wait();
    return 42;
}

TEST_F(ThreadTest, RunsWithItsParameterAndReportsItsEnd) {
    Shared s;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, WaitOnGate, &s, 0, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);

    s.Gate.Release();
    EXPECT_EQ(WaitForSingleObject(h, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(s.Started.load());
    EXPECT_EQ(id, s.SeenId.load()) << "the id is the one the thread sees as its own";
    // The end stays signalled for every later waiter.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    // Terminating a thread that has ended changes nothing.
    EXPECT_TRUE(TerminateThread(h, 7));
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ThreadTest, ClosingTheHandleOfARunningThreadLetsItFinish) {
    const std::size_t before = PlatformTest::OpenHandleCount();
    Shared s;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* sh = static_cast<Shared*>(p);
            sh->Gate.Wait();
            sh->PassedBlock = true;  // its last touch of the test's data
            return 0;
        },
        &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(PlatformTest::OpenHandleCount(), before);
    s.Gate.Release();
    for (int i = 0; i < 5000 && !s.PassedBlock; ++i) Sleep(2);
    EXPECT_TRUE(s.PassedBlock.load()) << "the thread went on running after its handle closed";
}

TEST_F(ThreadTest, RefusesBadArgumentsAndHandles) {
    Shared s;
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, WaitOnGate, &s, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateThread(nullptr, 0, WaitOnGate, &s, 0x80, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(s.Started.load());

    MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), 0, 1, 16, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(queue, nullptr);
    const HANDLE notThreads[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x4321), queue};
    for (HANDLE h : notThreads) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(TerminateThread(h, 1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Platform::CloseThreadHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_TRUE(CloseMsgQueue(queue));
}

TEST_F(ThreadTest, InjectedFaultsFailEachCall) {
    Shared s;
    HANDLE h = CreateThread(nullptr, 0, WaitOnGate, &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* Call;
        bool (*Fails)(HANDLE);
    };
    const Case cases[] = {
        {"CreateThread",
         [](HANDLE) {
             Shared other;
             return CreateThread(nullptr, 0, WaitOnGate, &other, 0, nullptr) == nullptr && !other.Started;
         }},
        {"WaitForSingleObject", [](HANDLE t) { return WaitForSingleObject(t, 0) == WAIT_FAILED; }},
        {"GetExitCodeThread",
         [](HANDLE t) {
             DWORD code = 0;
             return GetExitCodeThread(t, &code) == FALSE;
         }},
        {"TerminateThread", [](HANDLE t) { return TerminateThread(t, 5) == FALSE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Call);
        PlatformTest::FailCall(c.Call, ERROR_GEN_FAILURE);
        SetLastError(0);
        EXPECT_TRUE(c.Fails(h));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    }
    // The refused TerminateThread left the thread running.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    s.Gate.Release();
    EXPECT_EQ(WaitForSingleObject(h, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
}

// Each kind of place a thread may be in when TerminateThread ends it. In a platform wait it
// parks there; in host code of its own it runs on until its next platform call (here
// IsWindow) and parks at that call's start. Either way nothing unwinds.
struct BlockingPoint {
    const char* Name;
    bool InHostCode;  // the test releases it (gate) or it ends by itself (a short sleep)
    DWORD (*Body)(Shared&);
};

const BlockingPoint kBlockingPoints[] = {
    {"ReadMsgQueue INFINITE", false,
     [](Shared& s) -> DWORD {
         BYTE buffer[64];
         DWORD read = 0, flags = 0;
         ReadMsgQueue(s.Queue, buffer, sizeof buffer, &read, INFINITE, &flags);
         return 1;
     }},
    {"host nanosleep", true,
     [](Shared&) -> DWORD {
         timespec ts{0, 300 * 1000 * 1000};
         ::nanosleep(&ts, nullptr);
         return 1;
     }},
    {"host read on a pipe", true,
     [](Shared& s) -> DWORD {
         s.Gate.Wait();
         return 1;
     }},
    {"Sleep", false,
     [](Shared&) -> DWORD {
         Sleep(3600 * 1000);
         return 1;
     }},
    {"GetMessageW", false,
     [](Shared&) -> DWORD {
         MSG msg{};
         GetMessageW(&msg, nullptr, 0, 0);
         return 1;
     }},
    {"MsgWaitForMessage", false,
     [](Shared&) -> DWORD {
         MsgWaitForMessage(INFINITE);
         return 1;
     }},
    {"WaitForSingleObject on another thread", false,
     [](Shared& s) -> DWORD {
         // The inner thread waits on the same gate; the test releases it afterwards.
         s.Inner = CreateThread(nullptr, 0, WaitOnGate, &s, 0, nullptr);
         WaitForSingleObject(s.Inner.load(), INFINITE);
         return 1;
     }},
};

TEST_F(ThreadTest, TerminateThreadEndsAThreadWhereverItIsAndNothingUnwinds) {
    for (const BlockingPoint& point : kBlockingPoints) {
        SCOPED_TRACE(point.Name);
        Shared s;
        const std::u16string name = UniqueQueueName();
        MSGQUEUEOPTIONS readEnd{sizeof(MSGQUEUEOPTIONS), 0, 2, 64, TRUE};
        MSGQUEUEOPTIONS writeEnd{sizeof(MSGQUEUEOPTIONS), 0, 2, 64, FALSE};
        s.Queue = CreateMsgQueue(name.c_str(), &readEnd);
        HANDLE writer = CreateMsgQueue(name.c_str(), &writeEnd);
        ASSERT_NE(s.Queue, nullptr);
        ASSERT_NE(writer, nullptr);
        struct Start {
            Shared* S;
            const BlockingPoint* Point;
        } start{&s, &point};
        const unsigned parked = PlatformTest::ParkedThreadCount();
        HANDLE h = CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
                auto* st = static_cast<Start*>(p);
                SetOnUnwind unwind{st->S->Unwound};
                st->S->Started = true;
                const DWORD r = st->Point->Body(*st->S);
                IsWindow(nullptr);
                st->S->PassedBlock = true;
                return r;
            },
            &start, 0, nullptr);
        ASSERT_NE(h, nullptr);
        Sleep(20);  // most likely already waiting; an end decided before the wait parks there too
        ASSERT_TRUE(TerminateThread(h, 0xBEEF));
        // Ended at once for everyone else, with the code given.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeThread(h, &code));
        EXPECT_EQ(code, 0xBEEFu);
        if (point.InHostCode) s.Gate.Release();
        ASSERT_TRUE(PlatformTest::WaitUntilParked(parked + 1, kBound));
        EXPECT_FALSE(s.Unwound.load()) << "the thread's stack was unwound";
        EXPECT_FALSE(s.PassedBlock.load()) << "the thread went on after a platform call";
        EXPECT_TRUE(CloseHandle(h));

        // No platform lock was left held: the queue the thread waited on still works.
        const char payload[4] = {'p', 'i', 'n', 'g'};
        EXPECT_TRUE(WriteMsgQueue(writer, payload, sizeof payload, 0, 0));
        BYTE buffer[64];
        DWORD read = 0, flags = 0;
        EXPECT_TRUE(ReadMsgQueue(s.Queue, buffer, sizeof buffer, &read, 0, &flags));
        EXPECT_EQ(read, sizeof payload);
        EXPECT_TRUE(CloseMsgQueue(s.Queue));
        EXPECT_TRUE(CloseMsgQueue(writer));
        if (HANDLE inner = s.Inner.load()) {
            s.Gate.Release();
            EXPECT_EQ(WaitForSingleObject(inner, kBound), WAIT_OBJECT_0);
            EXPECT_TRUE(CloseHandle(inner));
        }
    }
}

// Inside a critical section the thread goes on (its waits there run their full time) until it
// has left the section; it parks at its next platform call.
TEST_F(ThreadTest, TerminateThreadParksOnlyAfterTheCriticalSectionIsLeft) {
    Shared s;
    InitializeCriticalSection(&s.Section);
    static std::atomic<std::uint64_t> sleptInSection{0};
    const unsigned parked = PlatformTest::ParkedThreadCount();
    HANDLE h = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* sh = static_cast<Shared*>(p);
            EnterCriticalSection(&sh->Section);
            sh->Started = true;
            for (int i = 0; i < 1000 && !sh->TerminateIssued; ++i) Sleep(5);
            const std::uint64_t before = Platform::MonotonicMilliseconds();
            Sleep(50);
            sleptInSection = Platform::MonotonicMilliseconds() - before;
            sh->LeftSection = true;
            LeaveCriticalSection(&sh->Section);
            MsgWaitForMessage(INFINITE);  // here it parks
            sh->PassedBlock = true;
            return 1;
        },
        &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    while (!s.Started) Sleep(1);
    ASSERT_TRUE(TerminateThread(h, 3));
    s.TerminateIssued = true;
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parked + 1, kBound));
    EXPECT_TRUE(s.LeftSection.load());
    EXPECT_GE(sleptInSection.load(), 50u) << "a wait inside the section was cut short";
    EXPECT_FALSE(s.PassedBlock.load());
    EXPECT_TRUE(TryEnterCriticalSection(&s.Section)) << "the section was left before the end";
    LeaveCriticalSection(&s.Section);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(CloseHandle(h));
    DeleteCriticalSection(&s.Section);
}

// A thread ended while it runs code of a module keeps that module loaded until it has parked,
// even when its last other reference goes: the code it runs stays mapped.
TEST_F(ThreadTest, ModulesStayLoadedUntilTheEndedThreadParks) {
    const std::string path = TestSupport::BinPath("libtest_io_module.so");
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    Shared s;
    const unsigned parked = PlatformTest::ParkedThreadCount();
    HANDLE h = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* sh = static_cast<Shared*>(p);
            sh->Started = true;
            sh->Gate.Wait();  // host code, not a platform call
            IsWindow(nullptr);
            sh->PassedBlock = true;
            return 0;
        },
        &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    while (!s.Started) Sleep(1);
    ASSERT_TRUE(TerminateThread(h, 0));
    ::dlclose(module);
    auto loaded = [&] {
        void* again = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (again != nullptr) ::dlclose(again);
        return again != nullptr;
    };
    EXPECT_TRUE(loaded()) << "unloaded while the ended thread still runs";
    s.Gate.Release();
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parked + 1, kBound));
    EXPECT_FALSE(loaded()) << "kept loaded after the thread parked";
    EXPECT_FALSE(s.PassedBlock.load());
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ThreadTest, TerminateThreadOfItselfIsRefused) {
    Shared s;
    HANDLE h = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* sh = static_cast<Shared*>(p);
            sh->Gate.Wait();
            sh->SelfResult = TerminateThread(sh->Self.load(), 9);
            sh->SelfError = GetLastError();
            return 5;
        },
        &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    s.Self = h;
    s.Gate.Release();
    ASSERT_EQ(WaitForSingleObject(h, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(s.SelfResult.load(), static_cast<DWORD>(FALSE));
    EXPECT_EQ(s.SelfError.load(), ERROR_INVALID_PARAMETER);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_TRUE(CloseHandle(h));
}

// Time-outs run on a clock of their own: a tick count that tests hold still (here just
// before the wrap) neither stops them nor makes them end early.
TEST_F(ThreadTest, TimedWaitsDoNotDependOnTheTickCount) {
    PlatformTest::SetTickCount(0xFFFFFFF0u);
    Shared s;
    HANDLE h = CreateThread(nullptr, 0, WaitOnGate, &s, 0, nullptr);
    ASSERT_NE(h, nullptr);
    MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), 0, 1, 16, TRUE};
    HANDLE queue = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(queue, nullptr);

    const std::uint64_t start = Platform::MonotonicMilliseconds();
    EXPECT_EQ(WaitForSingleObject(h, 40), WAIT_TIMEOUT);
    BYTE buffer[16];
    DWORD read = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(queue, buffer, sizeof buffer, &read, 40, &flags));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(MsgWaitForMessage(40), WAIT_TIMEOUT);
    EXPECT_GE(Platform::MonotonicMilliseconds() - start, 120u) << "no wait ended before its time";

    // Differences of tick counts across the wrap are plain unsigned differences.
    const DWORD before = GetTickCount();
    PlatformTest::SetTickCount(0x00000010u);
    EXPECT_EQ(GetTickCount() - before, 0x20u);

    s.Gate.Release();
    EXPECT_EQ(WaitForSingleObject(h, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseMsgQueue(queue));
}

}  // namespace
