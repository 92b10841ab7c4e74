// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Long runs: a thousand InitDormivo / DeInitDormivo cycles while broadcasts flow, and a
// thousand loads and unloads. Afterwards nothing is left over: file descriptors, threads,
// message queues, platform handles (registry notifications among them) and heap blocks are
// counted before and after.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>

#include "tests/dormivo/MonitorFixture.h"

#ifndef DORMIVO_LONG_RUN_CYCLES
#define DORMIVO_LONG_RUN_CYCLES 1000
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORMIVO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DORMIVO_OWN_ALLOCATOR 1
#endif
#endif

namespace DormivoTest {
namespace {

constexpr int kCycles = DORMIVO_LONG_RUN_CYCLES;

// What the allocator keeps once for the threads of a run (their caches, a thread's message
// buffer) counts as in use: about 23 KB, the same after 500, 1,000 or 3,000 cycles. One
// leaked block per cycle (32 bytes at the least) would pass this over 1,000 cycles.
constexpr long long kHeapNoiseBytes = 32 * 1024;
constexpr long long kParkedThreadHeapBytes = 8 * 1024;

std::vector<std::string> Entries(const char* folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(dir);
    return names;
}

struct Resources {
    std::size_t Fds = 0;
    std::size_t Queues = 0;  // descriptors of POSIX message queues of this platform
    std::size_t Threads = 0;
    std::size_t Handles = 0;
    long long HeapInUse = 0;

    static Resources Now() {
        Resources r;
        for (const std::string& fd : Entries("/proc/self/fd")) {
            ++r.Fds;
            char target[PATH_MAX] = {};
            const std::string link = "/proc/self/fd/" + fd;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("/dormivo.", 0) == 0) ++r.Queues;
        }
        r.Threads = Entries("/proc/self/task").size();
        r.Handles = PlatformTest::OpenHandleCount();
#ifndef DORMIVO_OWN_ALLOCATOR
        r.HeapInUse = static_cast<long long>(mallinfo2().uordblks);
#endif
        return r;
    }
};

std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.Fds << " fds (" << r.Queues << " queues), " << r.Threads << " threads, " << r.Handles << " handles, "
              << r.HeapInUse << " heap bytes";
}

// The count once settled(count) holds, or when the wait runs out.
template <typename Settled>
Resources NowOnce(Settled settled) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    Resources now = Resources::Now();
    while (!settled(now) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        now = Resources::Now();
    }
    return now;
}

// A thread that has ended (its handle signalled) leaves the process a moment later, with
// what it held: the count is taken once threads and descriptors are down to the numbers
// before (and the threads ended by force parked, as they stay), or the wait runs out.
Resources SettledNow(const Resources& before, unsigned parkedBefore = PlatformTest::ParkedThreadCount()) {
    return NowOnce([&](const Resources& now) {
        const auto parked = static_cast<std::size_t>(PlatformTest::ParkedThreadCount() - parkedBefore);
        return now.Threads <= before.Threads + parked && now.Fds <= before.Fds;
    });
}

// forcedEnds: threads ended by force during the run, parked: how many of them have parked.
// An ended thread parks for good at its next platform call (it is never unwound, so nothing
// of what host code holds on its stack is taken from it): it stays as a thread, with its
// stack, and nothing else. It parks holding no platform lock; a thread ended between opening
// a registry key and closing it keeps that key, as a terminated thread keeps what it held
// on the device; the monitor thread holds at most one key at a time, so each forced end may
// leave one handle.
void ExpectNothingLeftOver(const Resources& before, const Resources& after, std::size_t forcedEnds = 0,
                           std::size_t parked = 0) {
    EXPECT_EQ(after.Fds, before.Fds) << "before: " << before << "\nafter: " << after;
    EXPECT_EQ(after.Queues, before.Queues);
    EXPECT_LE(parked, forcedEnds);
    EXPECT_EQ(after.Threads, before.Threads + parked) << parked << " parked threads";
    EXPECT_GE(after.Handles, before.Handles);
    EXPECT_LE(after.Handles, before.Handles + forcedEnds) << forcedEnds << " forced ends";
#ifndef DORMIVO_OWN_ALLOCATOR
    // A parked thread keeps its own thread-local blocks and allocator cache (about 5 KB).
    EXPECT_LT(after.HeapInUse - before.HeapInUse,
              kHeapNoiseBytes + static_cast<long long>(parked) * kParkedThreadHeapBytes)
        << "before: " << before << "\nafter: " << after;
#endif
}

// Counts a few lines as they come, and drops the rest, so that a long run holds no
// transcript.
struct LineCounts {
    std::size_t Starts = 0;
    std::size_t Tried = 0;   // the stop found the thread's queue open
    std::size_t Waited = 0;  // the stop message was written, and the stop waited
    std::size_t Ended = 0;   // the thread ended by itself within the wait
    std::size_t Forced = 0;  // the stop ended the thread by force after its wait
    std::size_t HeadSet = 0;

    void Take() {
        for (const auto& line : PlatformTest::TakeDebugLines()) {
            const std::string entry = EntryOf(line);
            if (entry == "[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread...\r\n") ++Tried;
            if (entry == "[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n") ++Waited;
            if (entry == "[WMP] DLL_PROCESS_DETACH: Power state monitor thread end...\r\n") ++Ended;
            if (entry == "[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor thread...\r\n") ++Forced;
            if (entry == "\n[Dormivo] +PowerStateMonitorThread...\r\n") ++Starts;
            if (entry == "[Dormivo] HEADSET Connected\n") ++HeadSet;
        }
    }
};

class LongRun : public MonitorTest {
  protected:
    void DrainWindow() {
        MSG msg{};
        while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {}
    }
};

TEST_F(LongRun, InitAndDeInitCyclesWhileBroadcastsFlowLeaveNothingBehind) {
    Load();
    CreatePluginWindow();
    const Resources loaded = Resources::Now();
    // One cycle first: what the first start makes once (the thread's message buffer, the
    // allocator's caches) is not a leak.
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    DeInit();
    DrainWindow();
    host_.Codes.reserve(1u << 20);
    LineCounts counts;
    counts.Take();
    counts = LineCounts{};
    const Resources before = SettledNow(loaded);
    const unsigned parkedBefore = PlatformTest::ParkedThreadCount();

    std::atomic<bool> stop{false};
    std::atomic<unsigned> broadcasts{0};
    std::thread broadcaster([&] {
        const DWORD cycle[] = {POWER_STATE_ON, POWER_STATE_IDLE, POWER_STATE_UNATTENDED, POWER_STATE_RESUME,
                               POWER_STATE_OFF};
        for (unsigned i = 0; !stop; ++i) {
            if (BroadcastPowerTransition(cycle[i % 5]) != 0) ++broadcasts;
            std::this_thread::sleep_for(200us);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_EQ(Init(Record(0)), window_);
        ASSERT_TRUE(MonitorQueueExists()) << "cycle " << i;
        DeInit();
        ASSERT_FALSE(MonitorQueueExists()) << "cycle " << i;
        counts.Take();
        DrainWindow();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stop = true;
    broadcaster.join();
    counts.Take();
    DrainWindow();

    EXPECT_EQ(counts.Starts, static_cast<std::size_t>(kCycles));
    // Every thread is stopped through its queue; a stop message that finds the queue full
    // (broadcasts fill it) ends the thread by force at once.
    EXPECT_EQ(counts.Tried, counts.Starts);
    EXPECT_EQ(counts.Ended + counts.Forced, counts.Waited);
    EXPECT_GT(broadcasts.load(), 0u);
    for (DWORD code : host_.Taken()) {
        EXPECT_TRUE(code == TOGGLE_STATE || code == PAUSE_STATE || code == UNTOGGLE_STATE) << code;
    }
    host_.Codes.clear();
    host_.Codes.shrink_to_fit();
    const std::size_t forced = counts.Forced + (counts.Tried - counts.Waited);
    const Resources after = SettledNow(before, parkedBefore);
    ExpectNothingLeftOver(before, after, forced, PlatformTest::ParkedThreadCount() - parkedBefore);
    std::printf(
        "[ figures  ] %d init/deinit cycles in %lld ms, %u broadcasts taken; stops: %zu ended in the wait, %zu forced "
        "after it, %zu forced at once (queue full)\n",
        kCycles, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
        broadcasts.load(), counts.Ended, counts.Forced, counts.Tried - counts.Waited);
}

TEST_F(LongRun, LoadAndUnloadCyclesLeaveNothingBehind) {
    const std::size_t idleThreads = Resources::Now().Threads;
    Load();
    ASSERT_TRUE(library_.Unload());
    LineCounts counts;
    counts.Take();
    // The first load's threads have ended, but may not have left the process yet.
    const Resources before = NowOnce([&](const Resources& now) { return now.Threads <= idleThreads; });

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        Load();
        ASSERT_TRUE(library_.Unload()) << "cycle " << i << ": the library stayed mapped";
        counts.Take();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ExpectNothingLeftOver(before, SettledNow(before));

    // Only the loaded library's own notification is left to report a change, once; the
    // disconnection after it shows that every report of the first change has come.
    Load();
    const std::size_t mark = Mark();
    SetDword(u"System\\State\\Hardware", u"HeadSet", 1);
    SetDword(u"System\\State\\Hardware", u"HeadSet", 0);
    WaitForEntry("[Dormivo] HEADSET DisConnected\n", mark);
    EXPECT_EQ(CountEntries("[Dormivo] HEADSET Connected\n", mark), 1u);
    EXPECT_EQ(CountEntries("[Dormivo] HEADSET DisConnected\n", mark), 1u);
    std::printf("[ figures  ] %d load/unload cycles in %lld ms\n", kCycles,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

}  // namespace
}  // namespace DormivoTest
