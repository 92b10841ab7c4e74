// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The monitor thread: what each message in its queue turns into (lines, window messages,
// host callbacks), its start-up failures and its read failure.
#include <fcntl.h>
#include <mqueue.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Platform/Internal.h"

#include "tests/dormivo/MonitorFixture.h"

namespace DormivoTest {
namespace {

// One thing put into the monitor's queue: a broadcast of flags, or raw bytes.
struct Step {
    DWORD Flags = 0;
    std::vector<DWORD> Raw;  // when not empty: these words, cut to RawBytes
    DWORD RawBytes = 0;
};

Step Power(DWORD flags) { return Step{flags, {}, 0}; }
Step Raw(std::vector<DWORD> words, DWORD bytes) { return Step{0, std::move(words), bytes}; }

Lines Idle2(DWORD flags) { return {MessageLine(1, flags), "[Dormivo] POWER_STATE_IDLE2 \r\n"}; }

struct DispatchCase {
    const char* Name;
    std::vector<Step> Steps;
    Lines Expected;                // the transcript from the first step on, fence included
    std::vector<WPARAM> Window;    // wParams of message 0xD2A, in order
    std::vector<DWORD> Callbacks;  // change-state codes, in order
    bool EndsThread = false;       // the last step ends the thread (no fence)
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.Name; }

const DispatchCase kDispatchCases[] = {
    {"On",
     {Power(POWER_STATE_ON)},
     Lines{MessageLine(1, POWER_STATE_ON), "[Dormivo] POWER_STATE_ON \r\n"} + kFence,
     {POWER_STATE_ON, POWER_STATE_ON},
     {}},
    {"Idle", {Power(POWER_STATE_IDLE)}, kIdle + kFence, {POWER_STATE_IDLE, POWER_STATE_ON}, {TOGGLE_STATE}},
    {"Off", {Power(POWER_STATE_OFF)}, Idle2(POWER_STATE_OFF) + kFence, {POWER_STATE_OFF, POWER_STATE_ON}, {}},
    {"Critical",
     {Power(POWER_STATE_CRITICAL)},
     Idle2(POWER_STATE_CRITICAL) + kFence,
     {POWER_STATE_CRITICAL, POWER_STATE_ON},
     {}},
    {"Boot", {Power(POWER_STATE_BOOT)}, Idle2(POWER_STATE_BOOT) + kFence, {POWER_STATE_BOOT, POWER_STATE_ON}, {}},
    {"Suspend",
     {Power(POWER_STATE_SUSPEND)},
     Lines{MessageLine(1, POWER_STATE_SUSPEND), "[Dormivo] POWER_STATE_SUSPEND \r\n"} + kFence,
     {POWER_STATE_SUSPEND, POWER_STATE_ON},
     {}},
    {"UnattendedTwice",
     {Power(POWER_STATE_UNATTENDED), Power(POWER_STATE_UNATTENDED)},
     kUnattendedPause + kUnattendedAgain + kFence,
     {POWER_STATE_UNATTENDED, POWER_STATE_UNATTENDED, POWER_STATE_ON},
     {PAUSE_STATE}},
    {"ResumeRearmsUnattended",
     {Power(POWER_STATE_UNATTENDED), Power(POWER_STATE_RESUME), Power(POWER_STATE_UNATTENDED)},
     kUnattendedPause + kResume + kUnattendedPause + kFence,
     {POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_UNATTENDED, POWER_STATE_ON},
     {PAUSE_STATE, UNTOGGLE_STATE, PAUSE_STATE}},
    {"ResumeWithoutUnattended",
     {Power(POWER_STATE_RESUME)},
     kResume + kFence,
     {POWER_STATE_RESUME, POWER_STATE_ON},
     {UNTOGGLE_STATE}},
    {"CombinedFlagsAreUnknown",
     {Power(POWER_STATE_IDLE | POWER_STATE_ON)},
     Lines{MessageLine(1, 0x00110000), "[Dormivo]: Unknown Power State Flags:0x110000\r\n"} + kFence,
     {0x00110000, POWER_STATE_ON},
     {}},
    {"NonTransitionMessage",
     {Raw({2, POWER_STATE_IDLE, 0, 0}, 16)},
     Lines{MessageLine(2, POWER_STATE_IDLE), "[Dormivo]: Unhandle Message:00000002 \r\n"} + kFence,
     {POWER_STATE_ON},
     {}},
    {"ShortReadIsSkipped", {Raw({1, POWER_STATE_IDLE, 0}, 12)}, kFence, {POWER_STATE_ON}, {}},
    {"ResetEndsThread",
     {Power(POWER_STATE_RESET)},
     {MessageLine(1, POWER_STATE_RESET), "[Dormivo] POWER_STATE_RESET \r\n",
      "[Dormivo] -PowerStateMonitorThread...\r\n"},
     {POWER_STATE_RESET},
     {},
     true},
};

class DispatchTest : public MonitorTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, MessageBecomesLinesWindowMessagesAndCallbacks) {
    const DispatchCase& c = GetParam();
    StartHost();
    const std::size_t mark = Mark();
    for (const Step& step : c.Steps) {
        if (step.Raw.empty()) {
            Broadcast(step.Flags);
        } else {
            WriteRaw(step.Raw.data(), step.RawBytes);
        }
    }
    if (c.EndsThread) {
        WaitForThreadExit(mark);
        EXPECT_FALSE(MonitorQueueExists());
        EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_ON), 0u) << "the notification request outlived the thread";
    } else {
        Fence();
    }
    EXPECT_EQ(Since(mark), c.Expected);
    EXPECT_EQ(TakeWindowMessages(), c.Window);
    EXPECT_EQ(host_.Taken(), c.Callbacks);

    // What the protocol header says the monitor only logs is what the monitor does: no
    // callback, the thread goes on, and the flags are not unknown to it.
    if (c.Steps.size() == 1 && c.Steps[0].Raw.empty()) {
        const bool unknown = std::any_of(c.Expected.begin(), c.Expected.end(), [](const std::string& line) {
            return line.find("Unknown") != std::string::npos;
        });
        EXPECT_EQ(IsOnlyLoggedTransition(c.Steps[0].Flags), c.Callbacks.empty() && !c.EndsThread && !unknown);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, DispatchTest, ::testing::ValuesIn(kDispatchCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(MonitorQueueName, IsTheProcessIdInLowerCaseHexWithoutLeadingZeros) {
    const struct {
        DWORD Pid;
        std::u16string Name;
    } cases[] = {{0x2A, u"0x2a"}, {0x1, u"0x1"}, {0xABCDEF, u"0xabcdef"}, {0xFFFFFFFF, u"0xffffffff"}};
    for (const auto& c : cases) {
        WCHAR name[MONITOR_QUEUE_NAME_CHARS] = {};
        FormatMonitorQueueName(name, MONITOR_QUEUE_NAME_CHARS, c.Pid);
        EXPECT_EQ(std::u16string(name), c.Name);
    }
}

TEST(MonitorQueueName, IsCutToTheBufferAndAlwaysTerminated) {
    const struct {
        DWORD Pid;
        std::size_t Chars;
        std::string Name;
    } cases[] = {{0x0, 11, "0x0"},
                 {0xFFFFFFFF, MONITOR_QUEUE_NAME_MIN_CHARS, "0xffffffff"},
                 {0xABCDEF, 5, "0xab"},
                 {0x2A, 1, ""}};
    for (const auto& c : cases) {
        char name[16];
        std::fill(std::begin(name), std::end(name), 'Z');
        EXPECT_EQ(FormatMonitorQueueName(name, c.Chars, c.Pid), c.Name.size());
        EXPECT_EQ(std::string(name), c.Name) << c.Pid << " in " << c.Chars;
        EXPECT_EQ(name[c.Chars], 'Z') << "written past the buffer";
    }
    char untouched = 'Z';
    EXPECT_EQ(FormatMonitorQueueName(&untouched, 0, 0x2A), 0u);
    EXPECT_EQ(untouched, 'Z');
}

// The line format of the monitor, checked once in full.
TEST_F(MonitorTest, LinesCarryZone65AsDefaultZoneWithTheModuleName) {
    Load();
    bool found = false;
    for (const auto& line : capture_->Lines()) {
        const std::string text = TestSupport::Narrow(line);
        if (text.find("[Dormivo] DLL_PROCESS_ATTACH") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(text.rfind("[A][E][", 0), 0u) << text;
        EXPECT_NE(text.find("][DefaultZ]Dormivo#"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
    }
    EXPECT_TRUE(found);
}

struct StartFailure {
    const char* Name;
    const char* Call;
    unsigned Nth;
    DWORD Error;
    std::string Line;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.Name; }

class StartFailureTest : public MonitorTest, public ::testing::WithParamInterface<StartFailure> {};

// A thread that cannot open its queues or get notifications ends at once, leaving nothing
// open; the stop closes its handle, and the next InitDormivo starts a thread again.
TEST_P(StartFailureTest, ThreadEndsCleanlyAndTheNextInitStartsAgain) {
    const StartFailure& f = GetParam();
    Load();
    CreatePluginWindow();
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    PlatformTest::FailCall(f.Call, f.Error, PlatformTest::FaultMode::Nth, f.Nth);
    std::size_t mark = Mark();
    EXPECT_EQ(Init(Record(0)), window_);
    // The start waits for the thread's verdict: its lines are in when InitDormivo returns.
    EXPECT_EQ(Since(mark), (NoDecoderLines() + ThreadStartLines() +
                            Lines{f.Line, "[Dormivo] -PowerStateMonitorThread...\r\n",
                                  "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"}));
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);

    mark = Mark();
    DeInit();
    EXPECT_EQ(Since(mark), Lines{}) << "a thread that ended on its own is closed without a line";
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore);

    mark = Mark();
    Init(Record(0));
    EXPECT_EQ(CountEntries("\n[Dormivo] +PowerStateMonitorThread...\r\n", mark), 1u);
    Broadcast(POWER_STATE_IDLE);
    WaitForEntry("[Dormivo] POWER_STATE_IDLE2 \r\n", mark);
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
}

INSTANTIATE_TEST_SUITE_P(Calls, StartFailureTest,
                         ::testing::Values(StartFailure{"ReadEnd", "CreateMsgQueue", 1, ERROR_OUTOFMEMORY,
                                                        "[Dormivo] CreateMessageQueue R ERROR:14\r\n"},
                                           StartFailure{"WriteEnd", "CreateMsgQueue", 2, ERROR_TOO_MANY_OPEN_FILES,
                                                        "[Dormivo] CreateMessageQueue W ERROR:4\r\n"},
                                           StartFailure{"Notifications", "RequestPowerNotifications", 1,
                                                        ERROR_NOT_ENOUGH_MEMORY,
                                                        "[Dormivo] Check the Power handle(8)\r\n"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A failed read ends the loop like a reset: notifications stopped, queues closed.
TEST_F(MonitorTest, ReadFailureEndsTheThreadThroughTheEndingSteps) {
    PlatformTest::CountCalls(true);
    StartHost();
    const std::size_t handlesAfterInit = PlatformTest::OpenHandleCount();
    const std::size_t mark = Mark();
    // Once the thread has entered its first read, the next read is the one that fails: the
    // message wakes the first, and the read after it fails.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (PlatformTest::CallCount("ReadMsgQueue") < 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the thread never reached its read";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PlatformTest::FailCall("ReadMsgQueue", ERROR_INVALID_HANDLE);
    Broadcast(POWER_STATE_ON);
    WaitForThreadExit(mark);
    EXPECT_EQ(Since(mark), (Lines{MessageLine(1, POWER_STATE_ON), "[Dormivo] POWER_STATE_ON \r\n",
                                  "[Dormivo] PowerStateMonitorThread: ReadMsgQueue: ERROR:6\r\n",
                                  "[Dormivo] -PowerStateMonitorThread...\r\n"}));
    EXPECT_FALSE(MonitorQueueExists());
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_ON), 0u);
    // Two queue ends and the notification request are gone; the thread's handle stays until
    // the stop closes it.
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesAfterInit - 3);
    DeInit();
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesAfterInit - 4);
}

// A failing StopPowerNotifications is reported only with a non-zero error code; the queues
// are closed either way.
TEST_F(MonitorTest, StopNotificationsFailureIsLoggedAndQueuesStillClose) {
    StartHost();
    const std::size_t mark = Mark();
    PlatformTest::FailCall("StopPowerNotifications", ERROR_INVALID_HANDLE);
    Broadcast(POWER_STATE_RESET);
    WaitForThreadExit(mark);
    EXPECT_EQ(Since(mark), (Lines{MessageLine(1, POWER_STATE_RESET), "[Dormivo] POWER_STATE_RESET \r\n",
                                  "[Dormivo] PowerStateMonitorThread: StopNotifications ERROR:6\r\n",
                                  "[Dormivo] -PowerStateMonitorThread...\r\n"}));
    EXPECT_FALSE(MonitorQueueExists());
}

// Another program of the user writes into the monitor's queue with mq_send, not through
// WriteMsgQueue, messages of every length from 0 to 20 bytes: the thread skips each one as a
// short read or logs it as a message it does not handle, and still reacts to power events.
TEST_F(MonitorTest, ForeignMessagesOfAnyLengthInTheQueueLeaveTheThreadReading) {
    StartHost();
    const std::size_t mark = Mark();
    const std::string posix = Platform::MsgQueuePosixName(TestSupport::Widen(QueueName()).c_str());
    const mqd_t raw = ::mq_open(posix.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(raw, static_cast<mqd_t>(-1)) << "errno " << errno;
    const std::vector<char> bytes(20, '\x55');
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        timespec limit{};  // waits while the queue is full, not for ever
        ::clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count();
        ASSERT_EQ(::mq_timedsend(raw, bytes.data(), length, 0, &limit), 0)
            << "length " << length << ": the thread stopped reading";
    }
    ::mq_close(raw);
    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
    EXPECT_EQ(TakeWindowMessages(), (std::vector<WPARAM>{POWER_STATE_IDLE, POWER_STATE_ON}));
    // Reads of 16 bytes or more are logged; nothing failed.
    Lines expected;
    for (std::size_t length = 16; length <= bytes.size(); ++length) {
        expected = expected + Lines{MessageLine(0x55555555, 0x55555555), "[Dormivo]: Unhandle Message:55555555 \r\n"};
    }
    EXPECT_EQ(Since(mark), expected + kIdle + kFence);
}

// Transitions that arrive before InitDormivo has found the window are dispatched, not sent.
TEST_F(MonitorTest, NoWindowMeansNothingForwardedButDispatchRuns) {
    Load();
    EXPECT_EQ(Init(Record(0)), nullptr);
    Broadcast(POWER_STATE_IDLE);
    Fence();
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>{TOGGLE_STATE});
    CreatePluginWindow();
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{});
    // A later InitDormivo finds the window; from then on transitions reach it.
    EXPECT_EQ(Init(Record(0)), window_);
    Fence();
    EXPECT_EQ(TakeWindowMessages(), std::vector<WPARAM>{POWER_STATE_ON});
}

}  // namespace
}  // namespace DormivoTest
