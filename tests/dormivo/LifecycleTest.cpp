// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Load and unload, the checks of the host's record in InitDormivo, and the stop sequence of
// DeInitDormivo.
#include "tests/dormivo/MonitorFixture.h"

#include <mutex>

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
// ends the thread by force at once. Once it has decided that, nothing of the thread reaches
// the host or the log any more: the lines of the transition at hand, the broadcasts still
// queued (a read with data waiting never blocks), no callback and no window message.
TEST_F(MonitorTest, ForcedEndLetsNoQueuedBroadcastThrough) {
    std::atomic<bool> inCallback{false};
    std::atomic<bool> sawDecision{false};
    host_.Hook = [&](DWORD code) {
        if (code != TOGGLE_STATE || inCallback.exchange(true)) return;
        // Until the stop has decided to end this thread; no platform call in between.
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (!Platform::ForcedEndPending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        sawDecision = Platform::ForcedEndPending();
    };
    StartHost();
    const unsigned parkedBefore = PlatformTest::ParkedThreadCount();
    Broadcast(POWER_STATE_IDLE);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!inCallback && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inCallback);
    for (DWORD flags : {POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_IDLE}) Broadcast(flags);
    ASSERT_EQ(BroadcastPowerTransition(POWER_STATE_ON), 0u) << "the queue is not full";

    const std::size_t mark = Mark();
    DeInit();
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parkedBefore + 1, 15000));
    EXPECT_TRUE(sawDecision);
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE}) << "a callback ran after the forced end";
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_IDLE}) << "a message was posted after it";
    EXPECT_EQ(Since(mark), kStopStart);
    EXPECT_FALSE(MonitorQueueExists());

    // The library goes on working.
    host_.Hook = nullptr;
    const std::size_t again = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", again);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, TOGGLE_STATE}));
}

// A host callback that outlasts the stop's 5 s wait, whatever it is doing. The stop ends the
// thread by force and returns at once; the thread makes no further line, callback, window
// message or decoder call, is never unwound (its host frames may be noexcept), and parks for
// good at its next platform call; the process and the library go on.
enum class Overrun {
    NoexceptThenPlatformCall,  // a noexcept callback runs past the wait, then calls the platform
    BlockedOnCallersMutex,     // waits for a mutex that the thread calling DeInitDormivo holds
    SpinningWithQueued,        // spins past the wait, broadcasts queued behind it, decoder present
    SleepingInThePlatform,     // sleeps in the platform's Sleep
};

struct OverrunCase {
    const char* Name;
    Overrun Kind;
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.Name; }

void NoexceptChangeState(void* pContext, DWORD dwChangeState) noexcept { HostChangeState(pContext, dwChangeState); }

class OverrunTest : public MonitorTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(OverrunTest, StopEndsTheThreadAndReturnsWithoutIt) {
    const Overrun kind = GetParam().Kind;
    const bool withDecoder = kind == Overrun::SpinningWithQueued;
    std::timed_mutex callerMutex;
    std::atomic<bool> inCallback{false};
    std::atomic<bool> resumed{false};  // the callback's code ran on after the forced end
    host_.Hook = [&](DWORD code) {
        if (code != TOGGLE_STATE || inCallback.exchange(true)) return;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        auto untilDecided = [&] {
            while (!Platform::ForcedEndPending() && std::chrono::steady_clock::now() < deadline) {}
        };
        switch (kind) {
            case Overrun::NoexceptThenPlatformCall:
                untilDecided();
                IsWindow(nullptr);
                resumed = true;
                break;
            case Overrun::BlockedOnCallersMutex:
                if (callerMutex.try_lock_for(kWaitLimit)) callerMutex.unlock();
                break;
            case Overrun::SpinningWithQueued: {
                untilDecided();
                const auto more = std::chrono::steady_clock::now() + 200ms;
                while (std::chrono::steady_clock::now() < more) {}
                break;
            }
            case Overrun::SleepingInThePlatform:
                Sleep(60000);
                resumed = true;
                break;
        }
    };
    InstallDecoder(withDecoder ? Decoder::WithEntry : Decoder::None);
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    const unsigned parkedBefore = PlatformTest::ParkedThreadCount();
    PowerStateStruct record = Record(0);
    if (kind == Overrun::NoexceptThenPlatformCall) record.pfnChangeState = &NoexceptChangeState;
    Init(record);

    std::unique_lock<std::timed_mutex> held(callerMutex);
    Broadcast(POWER_STATE_IDLE);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!inCallback && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inCallback);
    if (kind == Overrun::SpinningWithQueued) {
        // Two wait behind the callback; the stop's message still finds room.
        Broadcast(POWER_STATE_UNATTENDED);
        Broadcast(POWER_STATE_OFF);
    }

    std::size_t mark = Mark();
    const auto stopStart = std::chrono::steady_clock::now();
    DeInit();
    const auto stopTook = std::chrono::steady_clock::now() - stopStart;
    held.unlock();
    EXPECT_LT(stopTook, 5500ms);
    Lines expected =
        kStopStart + Lines{"[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n",
                           "[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor thread...\r\n"};
    if (withDecoder) {
        expected = expected + Lines{"[Dormivo] Start to free nembo_mp4_decoder.dll \r\n",
                                    "[Dormivo] Free nembo_mp4_decoder.dll ok \r\n"};
    }
    EXPECT_EQ(Since(mark), expected);

    // The callback comes back (or calls the platform) and the thread parks there.
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parkedBefore + 1, 15000));
    EXPECT_FALSE(resumed) << "host code ran on after the platform call where the thread parks";
    EXPECT_EQ(Since(mark), expected) << "the ended thread wrote a line";
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_IDLE});
    EXPECT_EQ(PlatformTest::EventCount("KeepUnattendedModeMoreTime"), 0u);
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);

    // Neither the manager's lock nor the logger's is held by the ended thread.
    host_.Hook = nullptr;
    mark = Mark();
    Init(Record(0));
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", mark);
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, TOGGLE_STATE}));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, OverrunTest,
                         ::testing::Values(OverrunCase{"NoexceptThenPlatformCall", Overrun::NoexceptThenPlatformCall},
                                           OverrunCase{"BlockedOnCallersMutex", Overrun::BlockedOnCallersMutex},
                                           OverrunCase{"SpinningWithQueued", Overrun::SpinningWithQueued},
                                           OverrunCase{"SleepingInThePlatform", Overrun::SleepingInThePlatform}),
                         [](const auto& info) { return std::string(info.param.Name); });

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

// The device's own reset ends the thread; its handle stays, so DeInitDormivo has nothing to
// stop and later InitDormivo calls start no thread. The unload closes the handle.
TEST_F(MonitorTest, ThreadEndedByTheDeviceResetIsNotStartedAgain) {
    const std::size_t handlesUnloaded = PlatformTest::OpenHandleCount();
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
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore + 1) << "the thread's handle stays open";

    Init(Record(0));
    EXPECT_EQ(Since(mark), NoDecoderLines() + Lines{"CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"})
        << "no thread was started";
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);
    DeInit();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{});

    ASSERT_TRUE(library_.Unload());
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesUnloaded) << "the unload left a handle open";
}

}  // namespace
}  // namespace DormivoTest
