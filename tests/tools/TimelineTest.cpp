// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-host --timeline: a sleep cycle drawn as the host saw it, rendered by a real SVG
// renderer.
#include <signal.h>
#include <filesystem>

#include "dormivo/Power.h"
#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

// A renderer outside the project: the picture must be SVG that it takes as it stands.
void ExpectRenders(const std::string& svg, const std::string& png) {
    const TestSupport::ProcessResult render = TestSupport::RunProcess({"/usr/bin/rsvg-convert", svg, "-o", png});
    EXPECT_EQ(render.ExitCode, 0) << render.Stderr;
    const std::string bytes = TestSupport::ReadFileBytes(png);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
    EXPECT_GT(bytes.size(), 10000u) << "an empty picture";
}

struct DecisionCase {
    const char* Name;
    std::vector<std::vector<std::string>> Registry;  // dormivo-reg commands before the host starts
    const char* Decision;                            // as the picture says it
    bool Paused;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.Name; }

class HostTimelineTest : public ToolsTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(HostTimelineTest, TheDecisionIsMarkedWithWhatDecidedIt) {
    const DecisionCase& c = GetParam();
    InstallDecoder();
    for (const auto& command : c.Registry) Reg(command);
    const std::string svg = root_.HostPath("cycle.svg");
    auto host = StartHost({"--timeline", svg});
    const auto power = Power(host->Pid(), {"idle", "unattended", "resume"});
    ASSERT_EQ(power.ExitCode, 0) << power.Stderr;
    ASSERT_TRUE(host->WaitForLine("callback 4 UNTOGGLE_STATE")) << host->Stderr();
    ASSERT_TRUE(host->WaitForLine(MessageLine(POWER_STATE_PASSWORD | POWER_STATE_BACKLIGHTON | POWER_STATE_ON)));
    StopHost(*host, SIGTERM);
    EXPECT_NE(host->Stderr().find("dormivo-host: timeline written to " + svg), std::string::npos) << host->Stderr();

    const std::string text = TestSupport::ReadFileBytes(svg);
    EXPECT_NE(text.find("x: time at which the host saw each event"), std::string::npos);
    EXPECT_NE(text.find(std::string(">unattended: ") + c.Decision + "<"), std::string::npos) << text;
    EXPECT_EQ(text.find(">unattended: ", text.find(">unattended: ") + 1), std::string::npos) << "one decision";
    // What the host saw itself beside the library's lines, each mark with its whole text.
    for (const char* seen : {"<title>the plug-in window received message 0x0D2A 0x00100000 lparam=0x00000000</title>",
                             "<title>the plug-in window received message 0x0D2A 0x00400000 lparam=0x00000000</title>",
                             "<title>the host's callback received 3 TOGGLE_STATE</title>",
                             "<title>the host's callback received 4 UNTOGGLE_STATE</title>",
                             "<title>the host: InitDormivo</title>", "[Dormivo] POWER_STATE_UNATTENDED </title>"}) {
        EXPECT_NE(text.find(seen), std::string::npos) << seen;
    }
    EXPECT_EQ(text.find("<title>the host's callback received 1 PAUSE_STATE</title>") != std::string::npos, c.Paused);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    ExpectRenders(svg, root_.HostPath("cycle.png"));
}

const char kHardware[] = "HKLM\\System\\State\\Hardware";

INSTANTIATE_TEST_SUITE_P(
    Causes, HostTimelineTest,
    ::testing::Values(DecisionCase{"nothing", {}, "PAUSED: nothing kept it playing", true},
                      DecisionCase{"headset",
                                   {{"add", kHardware, "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"}},
                                   "kept playing: headset",
                                   false},
                      DecisionCase{"a2dp",
                                   {{"add", kHardware, "-v", "Bluetooth", "-t", "REG_DWORD", "-d", "4"}},
                                   "kept playing: A2DP",
                                   false},
                      DecisionCase{"switch",
                                   {{"add", "HKLM\\Software\\ZNK\\DirectShow", "-v", "EnableUnattendedNotPause", "-t",
                                     "REG_DWORD", "-d", "1"}},
                                   "kept playing: switch (EnableUnattendedNotPause)",
                                   false}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.Name); });

TEST_F(ToolsTest, RegistryChangesTheHostIsToldOfAreOnTheTimeline) {
    InstallDecoder();
    const std::string svg = root_.HostPath("registry.svg");
    auto host = StartHost({"--timeline", svg});
    Reg({"add", kHardware, "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});
    ASSERT_TRUE(host->WaitForStderr("[Dormivo] HEADSET Connected")) << host->Stderr();
    StopHost(*host, SIGTERM);
    const std::string text = TestSupport::ReadFileBytes(svg);
    EXPECT_NE(text.find(">HeadSet = 1<"), std::string::npos) << text;
    EXPECT_NE(text.find("registry System\\State\\Hardware HeadSet = 1"), std::string::npos);
}

TEST_F(ToolsTest, TheHostsOwnBroadcastsAreOnThePowerLane) {
    InstallDecoder();
    const std::string svg = root_.HostPath("commands.svg");
    auto host = StartHost({"--commands", "--timeline", svg});
    host->Write("init\npower idle\npower unattended\n");
    ASSERT_TRUE(host->WaitForLine("callback 1 PAUSE_STATE")) << host->Stderr();
    host->Write("quit\n");
    const std::optional<int> code = host->Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << host->Stderr();
    const std::string text = TestSupport::ReadFileBytes(svg);
    EXPECT_NE(text.find("<title>the host broadcast idle (0x00100000)</title>"), std::string::npos) << text;
    EXPECT_NE(text.find("<title>the host broadcast unattended (0x00400000)</title>"), std::string::npos);
    EXPECT_NE(text.find(">unattended: PAUSED: nothing kept it playing<"), std::string::npos);
}

TEST_F(ToolsTest, TheDemoDrawsBothCyclesAndSaysWhere) {
    const std::string svg = root_.HostPath("demo.svg");
    ChildProcess demo({TestSupport::BinPath("dormivo-host"), "--demo", "--timeline", svg});
    const std::optional<int> code = demo.Wait(std::chrono::milliseconds(120000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << demo.Stdout() << demo.Stderr();
    EXPECT_NE(demo.Stdout().find("  timeline     " + svg + " (open it in a browser)\n"), std::string::npos)
        << demo.Stdout();
    const std::string text = TestSupport::ReadFileBytes(svg);
    const std::size_t paused = text.find(">unattended: PAUSED: nothing kept it playing<");
    const std::size_t kept = text.find(">unattended: kept playing: headset<");
    EXPECT_NE(paused, std::string::npos);
    EXPECT_NE(kept, std::string::npos);
    // The host's own broadcasts are on the power lane.
    EXPECT_NE(text.find(">unattended (0x00400000)<"), std::string::npos) << text;
    ExpectRenders(svg, root_.HostPath("demo.png"));
}

TEST_F(ToolsTest, TheDemoDrawsIntoItsOwnDeviceRootByDefault) {
    ChildProcess demo({TestSupport::BinPath("dormivo-host"), "--demo"});
    const std::optional<int> code = demo.Wait(std::chrono::milliseconds(120000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << demo.Stdout() << demo.Stderr();
    // The demo names the root it made for itself on its last line.
    const std::string out = demo.Stdout();
    const std::string mark = "  device root  ";
    const std::size_t at = out.rfind(mark);
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t end = out.find(' ', at + mark.size());
    const std::string root = out.substr(at + mark.size(), end - at - mark.size());
    const std::string svg = root + "/timeline.svg";
    EXPECT_NE(out.find("  timeline     " + svg + " (open it in a browser)\n"), std::string::npos) << out;
    EXPECT_NE(TestSupport::ReadFileBytes(svg).find(">unattended: PAUSED: nothing kept it playing<"), std::string::npos);
    EXPECT_EQ(svg.rfind(root_.HostPath(""), 0), std::string::npos) << "the demo drew into the given root";
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ToolTest
