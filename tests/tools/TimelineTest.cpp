// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The timelines of dormivo-host, dormivo-log and dormivo-bridge: a sleep cycle drawn as the
// host saw it, rendered by a real SVG renderer; any log gives a picture that is valid XML and
// renders; the file is checked before anything is recorded.
#include <signal.h>
#include <filesystem>
#include <fstream>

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

// A strict XML parser outside the project: the picture must be well-formed XML 1.0.
void ExpectValidXml(const std::string& svg) {
    const TestSupport::ProcessResult check = TestSupport::RunProcess({"/usr/bin/xmllint", "--noout", svg});
    EXPECT_EQ(check.ExitCode, 0) << check.Stderr.substr(0, 400);
}

// Lines no XML may carry as they stand (U+FFFF, U+FFFE, bytes that are not UTF-8, control
// characters), and labels of multi-byte text longer than a label: the picture is still
// valid, and every label is whole UTF-8.
TEST_F(ToolsTest, AnyLogGivesATimelineThatIsValidXmlAndRenders) {
    const std::u16string head = u"[A][E][t][z]";
    std::u16string text = head + u"plain\n";
    text += head + u"not a character: \uFFFF and \uFFFE\n";
    text += head + u"half a pair: " + char16_t(0xD800) + u" and a bell \a\n";
    text += head + std::u16string(60, u'\u00E9') + u"\n";  // two bytes each in UTF-8
    text += head + std::u16string(60, u'\u20AC') + u"\n";  // three bytes each
    text += head +
            u"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
            u"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\n";  // four bytes each
    const std::string log = root_.HostPath("hostile.log");
    std::ofstream(log, std::ios::binary) << "\xFF\xFE" + TestSupport::EncodeUtf16Le(text);
    const std::string svg = root_.HostPath("hostile.svg");
    const auto r = TestSupport::RunProcess({TestSupport::BinPath("dormivo-log"), "--timeline", svg, log});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    ExpectValidXml(svg);
    ExpectRenders(svg, root_.HostPath("hostile.png"));
    const std::string drawn = TestSupport::ReadFileBytes(svg);
    EXPECT_EQ(drawn.find("\xEF\xBF\xBF"), std::string::npos) << "U+FFFF is not drawn as it stands";
    EXPECT_NE(drawn.find("\xEF\xBF\xBD"), std::string::npos) << "it is drawn as U+FFFD";
}

// A log of any length gives a picture that renders: its first and last stretches, and how
// many events were left out between them.
TEST_F(ToolsTest, ATimelineOfALongLogIsBounded) {
    const std::size_t lines = 20000;
    std::u16string text;
    for (std::size_t i = 1; i <= lines; ++i)
        text += u"[A][I][t][z]event " + TestSupport::Widen(std::to_string(i)) + u"\n";
    const std::string log = root_.HostPath("long.log");
    std::ofstream(log, std::ios::binary) << "\xFF\xFE" + TestSupport::EncodeUtf16Le(text);
    const std::string svg = root_.HostPath("long.svg");
    const auto r = TestSupport::RunProcess({TestSupport::BinPath("dormivo-log"), "--timeline", svg, log});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::string drawn = TestSupport::ReadFileBytes(svg);
    EXPECT_NE(drawn.find("<title>[A][I][t][z]event 1</title>"), std::string::npos);
    EXPECT_NE(drawn.find("<title>[A][I][t][z]event 2000</title>"), std::string::npos);
    EXPECT_EQ(drawn.find("<title>[A][I][t][z]event 2001</title>"), std::string::npos);
    EXPECT_EQ(drawn.find("<title>[A][I][t][z]event 18000</title>"), std::string::npos);
    EXPECT_NE(drawn.find("<title>[A][I][t][z]event 18001</title>"), std::string::npos);
    EXPECT_NE(drawn.find("<title>[A][I][t][z]event 20000</title>"), std::string::npos);
    EXPECT_NE(drawn.find("16000 events and 0 decisions between them are left out"), std::string::npos);
    EXPECT_LT(drawn.size(), 4u << 20);
    ExpectValidXml(svg);
    ExpectRenders(svg, root_.HostPath("long.png"));
}

// Each program that draws a timeline checks its file when it starts, and says why it cannot
// write it; an empty name is refused as a bad command line.
TEST_F(ToolsTest, ATimelineThatCannotBeWrittenIsRefusedAtStartWithTheReason) {
    const std::string log = root_.HostPath("x.log");
    std::ofstream(log, std::ios::binary) << "\xFF\xFE" + TestSupport::EncodeUtf16Le(u"[A][E][t][z]one\n");
    const std::string plainFile = root_.HostPath("plain");
    std::ofstream(plainFile) << "a file, not a folder";
    struct Case {
        std::string Path;
        int Code;
        std::string Says;
    };
    const Case cases[] = {
        {root_.HostPath("missing/t.svg"), 1,
         "cannot write the timeline to " + root_.HostPath("missing/t.svg") + ": No such file or directory"},
        {plainFile + "/t.svg", 1, ": Not a directory"},
        {root_.Path(), 1, ": Is a directory"},
        {"", 2, "--timeline: needs a file name (FILE.svg)"},
    };
    const std::vector<std::vector<std::string>> programs = {
        {"dormivo-log", log}, {"dormivo-host"}, {"dormivo-host", "--demo"}, {"dormivo-bridge"}};
    for (const auto& program : programs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(program[0] + (program.size() > 1 ? " " + program[1] : "") + " --timeline '" + c.Path + "'");
            std::vector<std::string> argv{TestSupport::BinPath(program[0]), "--timeline", c.Path};
            argv.insert(argv.end(), program.begin() + 1, program.end());
            const auto r = TestSupport::RunProcess(argv);
            EXPECT_EQ(r.ExitCode, c.Code) << r.Stdout << r.Stderr;
            EXPECT_EQ(r.Stdout, "") << "nothing was started";
            EXPECT_EQ(r.Stderr.rfind(program[0] + ": ", 0), 0u) << r.Stderr;
            EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root_.HostPath("missing")));
}

}  // namespace
}  // namespace ToolTest
