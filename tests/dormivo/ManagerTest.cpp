// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The manager object and the power-state method: method kinds, the method object's life,
// nested calls from the host's callback, and InitDormivo racing the monitor thread.
#include "tests/dormivo/MonitorFixture.h"

namespace DormivoTest {
namespace {

const Lines kUnattendedNoMethod = {MessageLine(1, POWER_STATE_UNATTENDED), "[Dormivo] POWER_STATE_UNATTENDED \r\n",
                                   "CDormivo::m_pPowerStateMethod = NULL\n"};
const Lines kResumeNoMethod = {MessageLine(1, POWER_STATE_RESUME), "[Dormivo] POWER_RESUME \r\n",
                               "CDormivo::m_pPowerStateMethod = NULL\n", "g_bNeedMorePower = TRUE\n"};

struct MethodCase {
    const char* Name;
    DWORD Method;
    bool FailAllocation;
    Lines Expected;
    std::vector<DWORD> Callbacks;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.Name; }

class MethodTest : public MonitorTest, public ::testing::WithParamInterface<MethodCase> {};

// Idle, unattended and resume under each kind of record: without a method object only the
// idle toggle reaches the host.
TEST_P(MethodTest, SleepCycleReachesTheHostByMethodKind) {
    const MethodCase& c = GetParam();
    Load();
    CreatePluginWindow();
    if (c.FailAllocation) PlatformTest::FailCall("AllocNothrow", ERROR_NOT_ENOUGH_MEMORY);
    Init(Record(c.Method));
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_IDLE);
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_RESUME);
    Fence();
    EXPECT_EQ(Since(mark), c.Expected + kFence);
    EXPECT_EQ(host_.Taken(), c.Callbacks);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MethodTest,
    ::testing::Values(
        MethodCase{"Kind0", 0, false, kIdle + kUnattendedPause + kResume, {TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE}},
        MethodCase{"Kind1", 1, false, kIdle + kUnattendedNoMethod + kResumeNoMethod, {TOGGLE_STATE}},
        MethodCase{"Kind2", 2, false, kIdle + kUnattendedNoMethod + kResumeNoMethod, {TOGGLE_STATE}},
        MethodCase{"Kind0AllocationFails", 0, true, kIdle + kUnattendedNoMethod + kResumeNoMethod, {TOGGLE_STATE}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A new record deletes the method object held; the next one comes from a fresh allocation.
TEST_F(MonitorTest, SecondInitReplacesTheMethodObject) {
    StartHost();
    PlatformTest::FailCall("AllocNothrow", ERROR_NOT_ENOUGH_MEMORY);
    Init(Record(0));
    std::size_t mark = Mark();
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(Since(mark), kUnattendedNoMethod + kFence) << "the old method object must be gone";

    Init(Record(0));
    mark = Mark();
    Broadcast(POWER_STATE_RESUME);
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(Since(mark), kResume + kUnattendedPause + kFence);
}

// A record of kind 1 after one of kind 0 drops the method object.
TEST_F(MonitorTest, RecordWithoutMethodDropsTheMethodObject) {
    StartHost();
    Init(Record(1));
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(Since(mark), kUnattendedNoMethod + kFence);
}

// A null record keeps the stored record; the method object is made anew (the one held is
// deleted first, not leaked), the thread goes on.
TEST_F(MonitorTest, NullRecordAfterKind0KeepsRecordAndRenewsTheMethod) {
    StartHost();
    const std::size_t mark = Mark();
    EXPECT_EQ(InitNull(), window_);
    EXPECT_EQ(Since(mark),
              (Lines{"[Dormivo] pPowerStateStruct = NULL\n"} + NoDecoderLines() +
               Lines{"CDormivo::pPowerStateStruct = NULL\n", "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"}));
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{PAUSE_STATE});
}

// Without pParam the idle toggle is still sent, but nothing else.
TEST_F(MonitorTest, RecordWithoutParamAfterAGoodOneOnlyToggles) {
    StartHost();
    Init(Record(0, true, false));
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_IDLE);
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(Since(mark), kIdle + kUnattendedNoMethod + kFence);
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
}

// Without a callback the toggle is refused with its line.
TEST_F(MonitorTest, RecordWithoutCallbackAfterAGoodOneRefusesTheToggle) {
    StartHost();
    Init(Record(0, false, true));
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(Since(mark), (Lines{MessageLine(1, POWER_STATE_IDLE), "CDormivo::m_PowerStateStruct = NULL\n",
                                  "[Dormivo] POWER_STATE_IDLE \r\n", "[Dormivo] POWER_STATE_IDLE2 \r\n"} +
                            kFence));
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{});
}

// The host gets UNTOGGLE_STATE before the method's resume runs, and may replace the record
// from inside that callback: the resume then runs on what the record holds afterwards, and
// nothing deadlocks.
TEST_F(MonitorTest, InitFromTheHostCallbackReplacesTheMethodSafely) {
    std::atomic<int> nested{0};
    host_.Hook = [&](DWORD code) {
        if (code != UNTOGGLE_STATE) return;
        ++nested;
        PowerStateStruct record = Record(nested == 1 ? 1 : 0);
        library_.Init(&record);
    };
    StartHost();
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_RESUME);  // the callback drops the method object
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    std::size_t mark = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_RESUME);  // the callback makes a new method object
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(nested.load(), 2);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{PAUSE_STATE, UNTOGGLE_STATE, UNTOGGLE_STATE, PAUSE_STATE}));
    EXPECT_EQ(CountEntries("CDormivo::m_pPowerStateMethod = NULL\n"), 1u);
    EXPECT_EQ(CountEntries("CDormivo::m_pPowerStateMethod = NULL\n", mark), 0u);
}

// The host's callback runs with no lock of the library held: InitDormivo from the host's
// own thread returns while a callback is still running (here one that waits up to 2 s for
// it, as a host whose callback waits for its main thread does), and the next callback uses
// the new record. The method object that the running operation uses stays alive until it
// is done, though InitDormivo replaced it (the sanitizers watch).
struct HeldCallbackCase {
    const char* Name;
    DWORD Flags;  // the broadcast whose callback is held
    DWORD Code;   // the code of that callback
};

void PrintTo(const HeldCallbackCase& c, std::ostream* os) { *os << c.Name; }

class HeldCallbackTest : public MonitorTest, public ::testing::WithParamInterface<HeldCallbackCase> {};

TEST_P(HeldCallbackTest, InitDormivoDoesNotWaitForTheRunningCallback) {
    const HeldCallbackCase& c = GetParam();
    std::atomic<bool> held{false};
    std::atomic<bool> initReturned{false};
    std::atomic<bool> initReturnedDuringCallback{false};
    host_.Hook = [&](DWORD code) {
        if (code != c.Code || held.exchange(true)) return;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!initReturned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        initReturnedDuringCallback = initReturned.load();
    };
    StartHost();
    Broadcast(c.Flags);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held);

    HostRecorder second;
    PowerStateStruct record{&second, 0, &HostChangeState, &g_hostParam};
    library_.Init(&record);
    initReturned = true;
    Fence();
    EXPECT_TRUE(initReturnedDuringCallback) << "InitDormivo waited for the callback to return";
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{c.Code});

    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(second.Taken(), std::vector<DWORD>{TOGGLE_STATE}) << "the next callback used the old record";
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{c.Code});
    DeInit();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, HeldCallbackTest,
                         ::testing::Values(HeldCallbackCase{"Toggle", POWER_STATE_IDLE, TOGGLE_STATE},
                                           HeldCallbackCase{"Pause", POWER_STATE_UNATTENDED, PAUSE_STATE},
                                           HeldCallbackCase{"Untoggle", POWER_STATE_RESUME, UNTOGGLE_STATE}),
                         [](const auto& info) { return std::string(info.param.Name); });

// InitDormivo over and over while broadcasts flow: the thread never sees a deleted method
// object or a half-written record (the sanitizers watch), and only the three codes arrive.
TEST_F(MonitorTest, InitRacingBroadcastsKeepsTheThreadSound) {
    StartHost();
    std::atomic<bool> done{false};
    std::thread broadcaster([&] {
        const DWORD cycle[] = {POWER_STATE_IDLE, POWER_STATE_UNATTENDED, POWER_STATE_RESUME};
        // For as long as the inits run, and at least 3000 in all: broadcasts made before the
        // first init has started the thread reach no queue, and a fast broadcaster could
        // otherwise be done before the thread is there.
        for (unsigned i = 0; i < 3000 || !done; ++i) {
            BroadcastPowerTransition(cycle[i % 3]);
            std::this_thread::yield();
        }
    });
    for (unsigned i = 0; i < 300; ++i) Init(Record(i % 3 == 2 ? 1 : 0));
    done = true;
    broadcaster.join();
    Fence();
    const std::vector<DWORD> codes = host_.Taken();
    EXPECT_FALSE(codes.empty());
    for (DWORD code : codes) EXPECT_TRUE(code == PAUSE_STATE || code == TOGGLE_STATE || code == UNTOGGLE_STATE) << code;
}

}  // namespace
}  // namespace DormivoTest
