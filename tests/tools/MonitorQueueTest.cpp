// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What dormivo-power writes into a running host's monitor queue, and how the host copes with
// a slow callback: short and non-transition messages, a full queue, a stop during a callback.
#include <signal.h>

#include "dormivo/Power.h"
#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

// --- Messages the library must not take for transitions ---------------------------------

struct OddMessage {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Present;  // debug lines the message causes
    std::vector<std::string> Absent;
};

// Test names and failure messages show the case by its name.
void PrintTo(const OddMessage& c, std::ostream* os) { *os << c.Name; }

class OddMessages : public ToolsTest, public ::testing::WithParamInterface<OddMessage> {};

TEST_P(OddMessages, AreNeitherForwardedNorDispatched) {
    const OddMessage& c = GetParam();
    auto host = StartHost({});
    const auto odd = Power(host->Pid(), c.Args);
    ASSERT_EQ(odd.ExitCode, 0) << odd.Stderr;
    // A plain transition after it shows the queue was read past the odd message.
    ASSERT_EQ(Power(host->Pid(), {"off"}).ExitCode, 0);
    ASSERT_TRUE(host->WaitForLine(MessageLine(POWER_STATE_OFF))) << host->Stderr();
    StopHost(*host, SIGTERM);

    EXPECT_EQ(Starting(host->Lines(), "message "),
              (std::vector<std::string>{MessageLine(POWER_STATE_OFF), MessageLine(POWER_STATE_RESET)}));
    EXPECT_TRUE(Starting(host->Lines(), "callback ").empty());
    for (const auto& line : c.Present) EXPECT_NE(host->Stderr().find(line), std::string::npos) << line;
    for (const auto& line : c.Absent) EXPECT_EQ(host->Stderr().find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Host, OddMessages,
                         ::testing::Values(OddMessage{"ShortRead",
                                                      {"--bytes", "12", "idle"},
                                                      {},
                                                      {"dwPmFlags=0x00100000", "pfnChangeState = TOGGLE_STATE"}},
                                           OddMessage{"NotATransition",
                                                      {"--message", "2", "on"},
                                                      {"[Dormivo] Message=0x00000002; dwPmFlags=0x00010000 ",
                                                       "[Dormivo]: Unhandle Message:00000002 "},
                                                      {"[Dormivo] POWER_STATE_ON"}}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- A slow callback ---------------------------------------------------------------------

class SlowCallback : public ToolsTest {
  protected:
    std::unique_ptr<ChildProcess> StartHeldInCallback(unsigned delayMs) {
        auto host = StartHost({"--callback-delay", std::to_string(delayMs)});
        const auto idle = Power(host->Pid(), {"idle"});
        EXPECT_EQ(idle.ExitCode, 0) << idle.Stderr;
        EXPECT_TRUE(host->WaitForLine("callback 3 TOGGLE_STATE")) << host->Stderr();
        return host;
    }
};

TEST_F(SlowCallback, QueueFilledPastThreeMessagesRefusesTheFourth) {
    // Long enough for dormivo-power to start and write while the thread is held.
    auto host = StartHeldInCallback(4000);
    const auto burst = Power(host->Pid(), {"on", "off", "boot", "critical"});
    EXPECT_EQ(burst.ExitCode, 1);
    EXPECT_NE(burst.Stderr.find("is full: message 4 of 4 (critical) not written; 3 written before it"),
              std::string::npos)
        << burst.Stderr;
    ASSERT_TRUE(host->WaitForLine(MessageLine(POWER_STATE_BOOT))) << host->Stderr();
    StopHost(*host, SIGTERM);

    EXPECT_EQ(Starting(host->Lines(), "message "),
              (std::vector<std::string>{MessageLine(POWER_STATE_IDLE), MessageLine(POWER_STATE_ON),
                                        MessageLine(POWER_STATE_OFF), MessageLine(POWER_STATE_BOOT),
                                        MessageLine(POWER_STATE_RESET)}));
    EXPECT_EQ(host->Stderr().find("dwPmFlags=0x00040000"), std::string::npos);
}

struct StopDuringCallback {
    const char* Name;
    unsigned DelayMs;
    const char* StopLine;  // how the stop sequence ended the thread
    bool ResetHandled;
};

// Test names and failure messages show the case by its name.
void PrintTo(const StopDuringCallback& c, std::ostream* os) { *os << c.Name; }

class SigtermDuringCallback : public SlowCallback, public ::testing::WithParamInterface<StopDuringCallback> {};

TEST_P(SigtermDuringCallback, StopsCleanly) {
    const StopDuringCallback& c = GetParam();
    auto host = StartHeldInCallback(c.DelayMs);
    StopHost(*host, SIGTERM);

    const std::vector<std::string>& lines = host->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"stopped", "unloaded"}));
    EXPECT_NE(host->Stderr().find("SIGTERM received: stopping"), std::string::npos);
    EXPECT_NE(host->Stderr().find(c.StopLine), std::string::npos) << host->Stderr();
    EXPECT_EQ(host->Stderr().find("[Dormivo] POWER_STATE_RESET") != std::string::npos, c.ResetHandled);
    EXPECT_NE(host->Stderr().find("[Dormivo]DLL_PROCESS_DETACH"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Host, SigtermDuringCallback,
                         ::testing::Values(
                             // The callback returns within the stop's 5000 ms wait: the thread takes the reset.
                             StopDuringCallback{"CallbackEndsInTime", 1500,
                                                "[WMP] DLL_PROCESS_DETACH: Power state monitor thread end...", true},
                             // It does not: the stop ends the thread by force.
                             StopDuringCallback{
                                 "CallbackOutlastsTheWait", 8000,
                                 "[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor thread...", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ToolTest
