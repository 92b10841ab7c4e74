// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Load and unload, the checks of the host's record in InitDormivo, and the stop sequence of
// DeInitDormivo.
#include "tests/dormivo/MonitorFixture.h"

#include <time.h>

#include "Platform/Internal.h"

namespace DormivoTest {
namespace {

TEST_F(MonitorTest, LoadAndUnloadWithoutInit) {
    Load();
    const std::size_t afterLoad = Mark();
    // The refused registration of zone 65 comes first, straight on the debugger output.
    ASSERT_GE(afterLoad, 2u);
    const std::string& refusal = transcript_[afterLoad - 2];
    EXPECT_EQ(refusal.rfind("[.\\Dormivo#", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("][65][DShow::PowerStateMonitor]Tellix SourcID 65 already registered with name DefaultZone"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(transcript_[afterLoad - 1], "[Dormivo] DLL_PROCESS_ATTACH\n");

    EXPECT_TRUE(library_.Unload());
    EXPECT_EQ(Since(afterLoad), Lines{"[Dormivo]DLL_PROCESS_DETACH\n"});
    EXPECT_FALSE(MonitorQueueExists());
}

// A second dlopen starts from fresh globals: the unattended handling that the first load
// used up is armed again.
TEST_F(MonitorTest, ReloadStartsFromAFreshLibrary) {
    StartHost();
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{PAUSE_STATE});
    DeInit();
    ASSERT_TRUE(library_.Unload());

    Load();
    Init(Record(0));
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(CountEntries("g_bNeedMorePower== FALSE\n", mark), 0u);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{PAUSE_STATE, PAUSE_STATE}));
}

struct RecordCase {
    const char* Name;
    bool NullRecord;
    DWORD Method;
    bool Callback;
    bool Param;
    Lines Expected;  // what InitDormivo logs after the decoder lines
    bool ThreadRuns;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.Name; }

class RecordTest : public MonitorTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordTest, InitDormivoChecksTheRecord) {
    const RecordCase& c = GetParam();
    Load();
    CreatePluginWindow();
    const std::size_t mark = Mark();
    PowerStateStruct record = Record(c.Method, c.Callback, c.Param);
    EXPECT_EQ(library_.Init(c.NullRecord ? nullptr : &record), window_) << "the window is looked up in every case";
    Lines expected = NoDecoderLines() + c.Expected;
    if (c.NullRecord) expected.insert(expected.begin(), "[Dormivo] pPowerStateStruct = NULL\n");
    EXPECT_EQ(Since(mark), expected);
    EXPECT_EQ(MonitorQueueExists(), c.ThreadRuns);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_ON) != 0, c.ThreadRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordTest,
    ::testing::Values(RecordCase{"NullOnFreshLibrary",
                                 true,
                                 0,
                                 true,
                                 true,
                                 {"CDormivo::pPowerStateStruct = NULL\n", "CDormivo::m_PowerStateStruct = NULL\n"},
                                 false},
                      RecordCase{"MethodKind0", false, 0, true, true, kStarted, true},
                      RecordCase{"MethodKind1", false, 1, true, true, kStarted, true},
                      RecordCase{"MethodKind2", false, 2, true, true, kStarted, true},
                      RecordCase{"MethodKind5StopsAtOnce", false, 5, true, true, {}, false},
                      RecordCase{"NoCallback", false, 0, false, true, {"CDormivo::m_PowerStateStruct = NULL\n"}, false},
                      RecordCase{"NoParam", false, 0, true, false, {"CDormivo::m_PowerStateStruct = NULL\n"}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// The stop: the window gets the reset, the thread's reset and exit lines stand between the
// stop's first and last lines, and nothing of the thread is left open.
TEST_F(MonitorTest, DeInitStopsTheThreadThroughItsQueue) {
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    Init(Record(0));
    const std::size_t mark = Mark();
    DeInit();
    EXPECT_EQ(WithWaitLineSecond(Since(mark)), kStopNormal);
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_RESET});
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);
}

// The stop message cannot be written: the thread is ended by force at once, and the stop
// closes what the thread left open.
TEST_F(MonitorTest, StopWriteFailureEndsTheThreadByForceAndClosesItsQueues) {
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    Init(Record(0));
    std::size_t mark = Mark();
    PlatformTest::FailCall("WriteMsgQueue", ERROR_TIMEOUT);
    DeInit();
    EXPECT_EQ(Since(mark), kStopStart);
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{});
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_ON), 0u);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);

    mark = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", mark);
    EXPECT_EQ(CountEntries("\n[Dormivo] +PowerStateMonitorThread...\r\n", mark), 1u);
}

// The queue is full while the host's callback runs, so the stop cannot write its message and
// ends the thread by force. Once it has decided that, nothing of the thread reaches the host
// any more: the broadcasts still queued bring no callback and no window message, because the
// end lands at the thread's next platform call (a read with data waiting never blocks).
TEST_F(MonitorTest, ForcedEndLetsNoQueuedBroadcastThrough) {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> sawDecision{false};
    host_.Hook = [&](DWORD code) {
        if (code != TOGGLE_STATE || inCallback.exchange(true)) return;
        // Until the stop has decided to end this thread; no platform call (nor C library
        // cancellation point) in between, so the decision cannot land here.
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (!Platform::ForcedEndPending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        sawDecision = Platform::ForcedEndPending();
    };
    StartHost();
    Broadcast(POWER_STATE_IDLE);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!inCallback && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inCallback);
    for (DWORD flags : {POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_IDLE}) Broadcast(flags);
    ASSERT_EQ(BroadcastPowerTransition(POWER_STATE_ON), 0u) << "the queue is not full";

    const std::size_t mark = Mark();
    DeInit();
    EXPECT_TRUE(sawDecision);
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE}) << "a callback ran after the forced end";
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_IDLE}) << "a message was posted after it";
    // The lines of the transition at hand are written under the logger's lock, where no
    // forced end lands; the end comes at the next call after them.
    EXPECT_EQ(Since(mark), (kStopStart + Lines{"[Dormivo] POWER_STATE_IDLE \r\n", "[Dormivo] POWER_STATE_IDLE2 \r\n"}));
    EXPECT_FALSE(MonitorQueueExists());

    // The library goes on working.
    host_.Hook = nullptr;
    const std::size_t again = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", again);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, TOGGLE_STATE}));
}

// The one slow test: a host callback that blocks past the stop's 5 s wait. The thread is ended
// by force inside the callback; no lock stays held, so the library keeps working.
TEST_F(MonitorTest, StopTimeoutEndsABlockedThreadByForce) {
    std::atomic<bool> blocked{false};
    std::atomic<bool> unwound{false};
    struct SetOnUnwind {
        std::atomic<bool>& Flag;
        ~SetOnUnwind() { Flag = true; }
    };
    host_.Hook = [&](DWORD code) {
        if (code != TOGGLE_STATE) return;
        SetOnUnwind onUnwind{unwound};
        blocked = true;
        // A blocking point where the forced end lands. Straight into the C library: the
        // sanitizers' own sleep wrappers do not survive being unwound by a thread cancel.
        static constexpr timespec kLong{60, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &kLong, nullptr);
        ADD_FAILURE() << "the blocked callback was not ended";
    };
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!blocked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(blocked);

    std::size_t mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), (kStopStart + Lines{"[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n",
                                               "[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor "
                                               "thread...\r\n"}));
    EXPECT_TRUE(unwound) << "the callback's frame was not unwound";
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);

    // Neither the manager's lock nor the logger's is left held by the ended thread.
    host_.Hook = nullptr;
    mark = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", mark);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, TOGGLE_STATE}));
}

TEST_F(MonitorTest, DeInitBeforeInitOnlyForgetsTheWindow) {
    Load();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    const std::size_t mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), Lines{});
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);
}

TEST_F(MonitorTest, DeInitTwiceFindsNothingTheSecondTime) {
    StartHost(Decoder::WithEntry);
    DeInit();
    const std::size_t mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), Lines{});
}

TEST_F(MonitorTest, InitDeInitInitStartsANewThread) {
    StartHost();
    DeInit();
    const std::size_t mark = Mark();
    EXPECT_EQ(Init(Record(0)), window_);
    EXPECT_EQ(Since(mark), NoDecoderLines() + kStarted);
    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(TakeWindowMessages(), (std::vector<WPARAM>{POWER_STATE_RESET, POWER_STATE_IDLE, POWER_STATE_ON}));
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
}

// A second InitDormivo while the thread runs starts no second thread.
TEST_F(MonitorTest, SecondInitStartsNoSecondThread) {
    StartHost();
    const std::size_t mark = Mark();
    Init(Record(0));
    EXPECT_EQ(Since(mark), NoDecoderLines() + Lines{"CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"});
    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE}) << "one thread, one callback";
}

// A host callback may call DeInitDormivo on the monitor thread: the thread is told to stop
// and ends once the callback has returned; a later stop closes its handle.
TEST_F(MonitorTest, DeInitFromTheHostCallbackDoesNotDeadlock) {
    std::atomic<TestSupport::DormivoLibrary::DeInitFn> deinit{nullptr};
    Load();
    deinit = reinterpret_cast<TestSupport::DormivoLibrary::DeInitFn>(library_.Symbol("DeInitDormivo"));
    host_.Hook = [&](DWORD code) {
        if (code == TOGGLE_STATE) deinit.load()();
    };
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    Init(Record(0));
    std::size_t mark = Mark();
    Broadcast(POWER_STATE_IDLE);
    WaitForThreadExit(mark);
    EXPECT_EQ(Since(mark), (Lines{MessageLine(1, POWER_STATE_IDLE), "CDormivo::pfnChangeState = TOGGLE_STATE\n",
                                  "[host] change 3", kStopStart[0], "[Dormivo] POWER_STATE_IDLE \r\n",
                                  "[Dormivo] POWER_STATE_IDLE2 \r\n", MessageLine(1, POWER_STATE_RESET),
                                  "[Dormivo] POWER_STATE_RESET \r\n", "[Dormivo] -PowerStateMonitorThread...\r\n"}));
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_IDLE}) << "the window was forgotten";

    host_.Hook = nullptr;
    mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), Lines{});
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);
    Init(Record(0));
    EXPECT_EQ(CountEntries("\n[Dormivo] +PowerStateMonitorThread...\r\n", mark), 1u);
}

}  // namespace
}  // namespace DormivoTest

namespace DormivoTest {
namespace {

// A genuine reset ends the thread on its own; the stop then only closes its handle, and the
// next InitDormivo starts a new thread.
TEST_F(MonitorTest, ThreadEndedByAResetIsClosedByTheNextStop) {
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    Init(Record(0));
    std::size_t mark = Mark();
    Broadcast(POWER_STATE_RESET);
    WaitForThreadExit(mark);
    mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), Lines{});
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);
    Init(Record(0));
    EXPECT_EQ(CountEntries("\n[Dormivo] +PowerStateMonitorThread...\r\n", mark), 1u);
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", mark);
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
}

}  // namespace
}  // namespace DormivoTest
