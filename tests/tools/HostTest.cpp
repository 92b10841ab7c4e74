// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The reference host end to end: dormivo-host as a child process on a private device root,
// driven by dormivo-power and dormivo-reg as further processes.
#include <signal.h>
#include <unistd.h>

#include "dormivo/Power.h"
#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

constexpr DWORD kResume = 0x12010000;

std::string ReadyPrefix(pid_t pid) { return "ready pid=" + std::to_string(pid) + " window="; }

// --- Two hosts on one device root -------------------------------------------------------

// With the default FileMode 0 each host deletes its log at start-up. A second host on the
// same root finds the first one's log open (shared for reading and writing, not deleting):
// the delete fails, both append to the one file, and what the first host logs afterwards is
// in it.
TEST_F(ToolsTest, ASecondHostKeepsTheLogTheFirstHostWrites) {
    EnableFileOutput();
    auto first = StartHost({});
    auto second = StartHost({});
    const auto power = Power(first->Pid(), {"idle"});
    ASSERT_EQ(power.ExitCode, 0) << power.Stderr;
    ASSERT_TRUE(first->WaitForLine("callback 3 TOGGLE_STATE")) << first->Stderr();
    StopHost(*second, SIGTERM);
    StopHost(*first, SIGTERM);
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "][dormivEB.exe]"), 2u) << "a header is missing:\n" << log;
    EXPECT_EQ(Occurrences(log, "[Dormivo] POWER_STATE_IDLE2"), 1u) << "the first host's lines are lost:\n" << log;
}

// --- A sleep cycle, with and without a headset connected from another process -----------

struct CycleCase {
    const char* Name;
    bool Headset;
    std::vector<std::string> Callbacks;
    const char* Decision;  // the accessory query's line that explains the outcome
};

// Test names and failure messages show the case by its name.
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.Name; }

class SleepCycle : public ToolsTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(SleepCycle, CallbacksMessagesDebugOutputAndLogFile) {
    const CycleCase& c = GetParam();
    InstallDecoder();
    EnableFileOutput();
    auto host = StartHost({});
    ASSERT_FALSE(host->Lines().empty());
    EXPECT_EQ(host->Lines()[0].rfind(ReadyPrefix(host->Pid()) + "0x", 0), 0u) << host->Lines()[0];
    if (c.Headset) {
        Reg({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});
        ASSERT_TRUE(host->WaitForStderr("[Dormivo] HEADSET Connected")) << host->Stderr();
    }

    const auto power = Power(host->Pid(), {"idle", "unattended", "resume"});
    ASSERT_EQ(power.ExitCode, 0) << power.Stderr;
    ASSERT_TRUE(host->WaitForLine("callback 4 UNTOGGLE_STATE")) << host->Stderr();
    ASSERT_TRUE(host->WaitForLine(MessageLine(kResume)));
    StopHost(*host, SIGTERM);

    EXPECT_EQ(Starting(host->Lines(), "callback "), c.Callbacks);
    EXPECT_EQ(Starting(host->Lines(), "message "),
              (std::vector<std::string>{MessageLine(POWER_STATE_IDLE), MessageLine(POWER_STATE_UNATTENDED),
                                        MessageLine(kResume), MessageLine(POWER_STATE_RESET)}));
    const std::vector<std::string>& lines = host->Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], MessageLine(POWER_STATE_RESET));
    EXPECT_EQ(lines[lines.size() - 2], "stopped");
    EXPECT_EQ(lines[lines.size() - 1], "unloaded");

    // The same story on stderr and in the log file, in the logger's line form.
    const std::string decision = std::string("[A][E][dormivEB][DefaultZ]Dormivo#");
    for (const std::string& text : {host->Stderr(), LogText()}) {
        EXPECT_NE(text.find(decision), std::string::npos);
        EXPECT_NE(text.find(std::string(";") + c.Decision), std::string::npos) << text;
        EXPECT_EQ(Occurrences(text, "[Dormivo] g_pfnKeepUnattendedModeMoreTime"), 1u) << text;
        EXPECT_NE(text.find("g_bNeedMorePower = TRUE"), std::string::npos);
    }
    EXPECT_EQ(Occurrences(host->Stderr(), "[nembo] KeepUnattendedModeMoreTime"), 1u);
    EXPECT_NE(LogText().find("[dormivEB.exe][Version : 1.0.0.1]\r\n"), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Host, SleepCycle,
                         ::testing::Values(CycleCase{"NothingConnected",
                                                     false,
                                                     {"callback 3 TOGGLE_STATE", "callback 1 PAUSE_STATE",
                                                      "callback 4 UNTOGGLE_STATE"},
                                                     "CBasePowerStateMethod::HeadSet_DISCONNECTED"},
                                           CycleCase{"HeadsetConnected",
                                                     true,
                                                     {"callback 3 TOGGLE_STATE", "callback 4 UNTOGGLE_STATE"},
                                                     "CBasePowerStateMethod::HeadSet_CONNECTED"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- The record the options describe ----------------------------------------------------

struct RecordCase {
    const char* Name;
    std::vector<std::string> Args;
    bool WindowFound;
    bool ThreadStarts;
    std::vector<std::string> Callbacks;  // after idle and unattended (when the thread runs)
    std::vector<std::string> DebugLines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.Name; }

class RecordOptions : public ToolsTest, public ::testing::WithParamInterface<RecordCase> {
  protected:
    // The ready line of the record's InitDormivo, and whether its queue takes power events.
    void ExpectRecordEffects(ChildProcess& host, const RecordCase& c);
};

TEST_P(RecordOptions, InitDormivoGetsTheRecordTheOptionsDescribe) {
    const RecordCase& c = GetParam();
    auto host = StartHost(c.Args);
    ExpectRecordEffects(*host, c);
    StopHost(*host, SIGINT);
    EXPECT_EQ(Starting(host->Lines(), "callback "), c.Callbacks);
    EXPECT_EQ(host->Stderr().find("[Dormivo] +PowerStateMonitorThread") != std::string::npos, c.ThreadStarts);
    EXPECT_EQ(Starting(host->Lines(), "message ").empty(), !c.WindowFound || !c.ThreadStarts);
    for (const std::string& line : c.DebugLines) EXPECT_NE(host->Stderr().find(line), std::string::npos) << line;
    EXPECT_EQ(host->Lines().back(), "unloaded");
}

// The options given at start are the defaults of every init in command mode.
TEST_P(RecordOptions, EveryInitOfCommandModeGetsTheSameRecord) {
    const RecordCase& c = GetParam();
    std::vector<std::string> args{"--commands"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto host = StartHost(args);
    host->Write("init\n");
    ASSERT_TRUE(host->WaitForLine([](const std::string& l) { return l.rfind("ready pid=", 0) == 0; }))
        << host->Stderr();
    ExpectRecordEffects(*host, c);
    host->Write("quit\n");
    const std::optional<int> code = host->Wait();
    ASSERT_TRUE(code.has_value()) << host->Stderr();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(Starting(host->Lines(), "callback "), c.Callbacks);
    EXPECT_EQ(host->Stderr().find("[Dormivo] +PowerStateMonitorThread") != std::string::npos, c.ThreadStarts);
    for (const std::string& line : c.DebugLines) EXPECT_NE(host->Stderr().find(line), std::string::npos) << line;
}

void RecordOptions::ExpectRecordEffects(ChildProcess& host, const RecordCase& c) {
    ASSERT_FALSE(host.Lines().empty());
    const std::vector<std::string> ready = Starting(host.Lines(), "ready ");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].rfind(ReadyPrefix(host.Pid()) + (c.WindowFound ? "0x" : "null"), 0), 0u) << ready[0];
    const auto power = Power(host.Pid(), {"idle", "unattended"});
    if (c.ThreadStarts) {
        // Both are in the queue before the stop's reset, so they are handled before the stop.
        ASSERT_EQ(power.ExitCode, 0) << power.Stderr;
    } else {
        EXPECT_EQ(power.ExitCode, 1);
        EXPECT_NE(power.Stderr.find("has no monitor queue"), std::string::npos) << power.Stderr;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Host, RecordOptions,
    ::testing::Values(
        RecordCase{"Default", {}, true, true, {"callback 3 TOGGLE_STATE", "callback 1 PAUSE_STATE"}, {}},
        RecordCase{"NoWindow", {"--no-window"}, false, true, {"callback 3 TOGGLE_STATE", "callback 1 PAUSE_STATE"}, {}},
        RecordCase{"MethodOne",
                   {"--method", "1"},
                   true,
                   true,
                   {"callback 3 TOGGLE_STATE"},
                   {"CDormivo::m_pPowerStateMethod = NULL"}},
        RecordCase{"MethodFive", {"--method", "5"}, true, false, {}, {}},
        RecordCase{"NullRecord",
                   {"--null-record"},
                   true,
                   false,
                   {},
                   {"[Dormivo] pPowerStateStruct = NULL", "CDormivo::pPowerStateStruct = NULL",
                    "CDormivo::m_PowerStateStruct = NULL"}},
        RecordCase{"NoCallback", {"--no-callback"}, true, false, {}, {"CDormivo::m_PowerStateStruct = NULL"}},
        RecordCase{"NoParam", {"--no-param"}, true, false, {}, {"CDormivo::m_PowerStateStruct = NULL"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ToolTest
