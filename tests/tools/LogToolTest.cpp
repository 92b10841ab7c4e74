// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-log on log files and on the debug stream, as a user runs it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

using TestSupport::EncodeUtf16Le;
using TestSupport::ProcessResult;
using TestSupport::RunProcess;

const std::string kMark = "\xFF\xFE";

class LogTool : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = root_.HostPath(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }
    std::string WriteLog(const std::u16string& text) { return Write("x.log", kMark + EncodeUtf16Le(text)); }
    ProcessResult Run(std::vector<std::string> args, const std::string& stdinText = "") {
        args.insert(args.begin(), TestSupport::BinPath("dormivo-log"));
        return RunProcess(args, stdinText);
    }

    TestSupport::TempDeviceRoot root_;
};

// A run of the logger: header, the four formats, a message that begins with a line feed,
// one that ends with its own, and a diagnostic line.
const std::u16string kRun =
    u"[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n"
    u"[A][E][SampleCF][DefaultZ]Ready\n"
    u"[A][I][SampleCF][Tellix][57]Ready\n\n"
    u"[A][W][SampleCF][DefaultZ]Dormivo#120;Ready\n"
    u"[A][E][SampleCF][DefaultZ]Dormivo#136;\n[Dormivo] +PowerStateMonitorThread...\r\n\n"
    u"[A][F][Other][Win32][58]Tellixer#7;Gone\n"
    u"[00:12:45:317][SampleCF.exe][57]Create the log file unsuccessfully\n\n";

TEST_F(LogTool, PrintsEachFormAsUtf8TextWithItsLineEndsNormalised) {
    const ProcessResult r = Run({WriteLog(kRun)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout,
              "[14:03:27][SampleCF.exe][Version : 1.0.2.15]\n"
              "[A][E][SampleCF][DefaultZ]Ready\n"
              "[A][I][SampleCF][Tellix][57]Ready\n"
              "[A][W][SampleCF][DefaultZ]Dormivo#120;Ready\n"
              "[A][E][SampleCF][DefaultZ]Dormivo#136;\n[Dormivo] +PowerStateMonitorThread...\n"
              "[A][F][Other][Win32][58]Tellixer#7;Gone\n"
              "[00:12:45:317][SampleCF.exe][57]Create the log file unsuccessfully\n");
    EXPECT_EQ(r.Stderr, "");
}

TEST_F(LogTool, JsonGivesTheParsedFieldsOfEachLine) {
    const ProcessResult r = Run({"--json", WriteLog(kRun)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::vector<std::string> expected = {
        R"({"input_line":1,"kind":"header","severity":null,"title":"SampleCF","zone":null,"zone_id":null,"thread":null,"source":null,"line":null,"time":"14:03:27","version":"1.0.2.15","message":"","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":2,"kind":"log","severity":"E","title":"SampleCF","zone":"DefaultZ","zone_id":null,"thread":null,"source":null,"line":null,"time":null,"version":null,"message":"Ready","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":3,"kind":"log","severity":"I","title":"SampleCF","zone":"Tellix","zone_id":null,"thread":57,"source":null,"line":null,"time":null,"version":null,"message":"Ready","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":5,"kind":"log","severity":"W","title":"SampleCF","zone":"DefaultZ","zone_id":null,"thread":null,"source":"Dormivo","line":120,"time":null,"version":null,"message":"Ready","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":6,"kind":"log","severity":"E","title":"SampleCF","zone":"DefaultZ","zone_id":null,"thread":null,"source":"Dormivo","line":136,"time":null,"version":null,"message":"\n[Dormivo] +PowerStateMonitorThread...","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":9,"kind":"log","severity":"F","title":"Other","zone":"Win32","zone_id":null,"thread":58,"source":"Tellixer","line":7,"time":null,"version":null,"message":"Gone","cut":false,"partial":false,"escaped":false})",
        R"({"input_line":10,"kind":"diagnostic","severity":null,"title":"SampleCF","zone":null,"zone_id":null,"thread":57,"source":null,"line":null,"time":"00:12:45.317","version":null,"message":"Create the log file unsuccessfully","cut":false,"partial":false,"escaped":false})",
    };
    std::string want;
    for (const std::string& line : expected) want += line + "\n";
    EXPECT_EQ(r.Stdout, want);
}

TEST_F(LogTool, FiltersKeepOnlyTheLinesThatHaveTheAskedField) {
    const std::string log = WriteLog(kRun);
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::size_t> Lines;  // input lines that pass
    };
    const Case cases[] = {
        {{"--title", "Other"}, {9}},       {{"--title", "samplecf.exe"}, {1, 2, 3, 5, 6, 10}},
        {{"--zone", "Tellix"}, {3}},       {{"--zone", "DefaultZ", "--zone", "Win32"}, {2, 5, 6, 9}},
        {{"--severity", "ef"}, {2, 6, 9}}, {{"--severity", "W"}, {5}},
        {{"--source", "Dormivo"}, {5, 6}}, {{"--source", "Tellixer", "--severity", "E"}, {}},
        {{"--since", "14:00:00"}, {1}},    {{"--until", "00:12:45.317"}, {10}},
        {{"--until", "00:12:45.316"}, {}}, {{"--since", "00:00:00", "--until", "23:59:59.999"}, {1, 10}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.Args;
        args.push_back("--json");
        args.push_back(log);
        const ProcessResult r = Run(args);
        std::string label;
        for (const std::string& a : c.Args) label += a + " ";
        SCOPED_TRACE(label);
        EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
        std::string want;
        for (const std::size_t line : c.Lines) want += "{\"input_line\":" + std::to_string(line) + ",";
        std::string got;
        for (std::size_t at = 0; at < r.Stdout.size();) {
            const std::size_t comma = r.Stdout.find(',', at);
            got += r.Stdout.substr(at, comma + 1 - at);
            at = r.Stdout.find('\n', at) + 1;
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(LogTool, BytesThatAreNotTextAreShownEscapedAndAPartLineIsShown) {
    // A lone high and a lone low surrogate, a pair (U+1F600), a NUL, and an odd last byte
    // in a last line without its line feed.
    const std::string bytes =
        kMark +
        EncodeUtf16Le(std::u16string(u"[A][E][t][z]a") + char16_t(0xD800) + u"b" + char16_t(0xDC01) + u"c\U0001F600" +
                      char16_t(0) + u"d\n" + u"[A][E][t][z]half") +
        "\x41";
    const ProcessResult r = Run({"--json", Write("x.log", bytes)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(
        r.Stdout,
        R"({"input_line":1,"kind":"log","severity":"E","title":"t","zone":"z","zone_id":null,"thread":null,"source":null,"line":null,"time":null,"version":null,"message":"a\\uD800b\\uDC01c)"
        "\xF0\x9F\x98\x80"
        R"(\\x00d","cut":false,"partial":false,"escaped":true})"
        "\n"
        R"({"input_line":2,"kind":"log","severity":"E","title":"t","zone":"z","zone_id":null,"thread":null,"source":null,"line":null,"time":null,"version":null,"message":"half\\x41","cut":false,"partial":true,"escaped":true})"
        "\n");
    EXPECT_NE(r.Stderr.find("its last line is only partly written"), std::string::npos) << r.Stderr;
}

TEST_F(LogTool, CutLinesAreMarkedAndALineRunOnIsSplit) {
    // The writer's line of 1024 units: cut with its line feed kept, or cut without it, so
    // that the next line runs on.
    const std::u16string head = u"[A][E][t][z]";
    const std::u16string withFeed = head + std::u16string(1023 - head.size(), u'x') + u"\n";
    const std::u16string runOn = head + std::u16string(1024 - head.size(), u'y');
    const std::u16string whole = head + u"short\n";
    const ProcessResult r = Run({"--json", WriteLog(withFeed + runOn + whole)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.Stdout.size();) {
        const std::size_t end = r.Stdout.find('\n', at);
        lines.push_back(r.Stdout.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << r.Stdout;
    EXPECT_NE(lines[0].find("\"message\":\"" + std::string(1023 - head.size(), 'x') + "\",\"cut\":true"),
              std::string::npos);
    EXPECT_NE(lines[1].find("\"message\":\"" + std::string(1024 - head.size(), 'y') + "\",\"cut\":true"),
              std::string::npos);
    EXPECT_NE(lines[2].find("\"message\":\"short\",\"cut\":false"), std::string::npos);
}

TEST_F(LogTool, AnythingButALogFileIsRefusedClearly) {
    ::mkdir(root_.HostPath("folder").c_str(), 0700);
    struct Case {
        std::string Path;
        std::string Says;
    };
    const Case cases[] = {
        {Write("utf8.txt", "[A][E][t][z]Ready\n"),
         "not a log file: it does not begin with the UTF-16LE byte-order mark"},
        {Write("one.log", "\xFF"), "not a log file: it is too short"},
        {Write("big-endian.log", std::string("\xFE\xFF\0[", 4)), "not a log file"},
        {root_.HostPath("folder"), "is a folder"},
        {root_.HostPath("missing.log"), "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const ProcessResult r = Run({c.Path});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Stdout, "");
        EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
    }
    // An empty file is an empty log: the logger writes the mark right after making it.
    const ProcessResult empty = Run({Write("empty.log", "")});
    EXPECT_EQ(empty.ExitCode, 0) << empty.Stderr;
    EXPECT_EQ(empty.Stdout, "");
}

TEST_F(LogTool, ReadsTheDebugStreamOnStandardInput) {
    // UTF-8 with a byte that is not, and a log file piped in.
    ProcessResult r = Run({"--severity", "E"}, "[A][E][t][z]caf\xC3\xA9 \xFF!\r\n[A][I][t][z]skip\n[A][E][t][z]no end");
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "[A][E][t][z]caf\xC3\xA9 \\xFF!\n[A][E][t][z]no end\n");
    r = Run({"-"}, kMark + EncodeUtf16Le(u"[A][E][t][z]piped\n"));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "[A][E][t][z]piped\n");
}

TEST_F(LogTool, CommandLineMistakesAreUsageErrors) {
    const std::string log = WriteLog(kRun);
    const std::vector<std::vector<std::string>> cases = {
        {"--follow"},
        {"--since", "25:00:00", log},
        {"--severity", "X", log},
        {"--follow", "--timeline", "a.svg", log},
        {"--bogus", log},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        const ProcessResult r = Run(args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_NE(r.Stderr.find("dormivo-log: "), std::string::npos) << r.Stderr;
    }
}

TEST_F(LogTool, FollowReadsWhatIsAddedAndAFileMadeAnew) {
    const std::string path = root_.HostPath("Tellixer/f.log");
    ::mkdir(root_.HostPath("Tellixer").c_str(), 0700);
    ChildProcess follow({TestSupport::BinPath("dormivo-log"), "--follow", path});
    ASSERT_TRUE(follow.WaitForStderr("waiting for " + path));

    auto append = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::app) << bytes; };
    append(kMark + EncodeUtf16Le(u"[A][E][t][z]one\n[A][E][t][z]tw"));
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]one"));
    // The partly written line waits for its end.
    append(EncodeUtf16Le(u"o\n"));
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]two"));

    // A later load with FileMode 0: the file is deleted and made again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    append(kMark + EncodeUtf16Le(u"[10:00:00][t.exe]\r\n[A][E][t][z]three\n"));
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]three"));
    EXPECT_NE(follow.Stderr().find("made anew"), std::string::npos) << follow.Stderr();
    follow.Signal(SIGTERM);
    follow.Wait();
    const std::vector<std::string> want = {"[A][E][t][z]one", "[A][E][t][z]two", "[10:00:00][t.exe]",
                                           "[A][E][t][z]three"};
    EXPECT_EQ(follow.Lines(), want);
}

// A file cut to nothing and at once written past its old size is still a file that was cut:
// it is read again from its start, with a note, and its first new line comes whole.
TEST_F(LogTool, FollowNoticesAFileCutEvenWhenItGrewBackPastItsOldSize) {
    const std::string path = WriteLog(u"[A][E][t][z]old\n");
    ChildProcess follow({TestSupport::BinPath("dormivo-log"), "--follow", path});
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]old"));
    // One open with O_TRUNC and one write: the follower sees the file only when it is longer.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << kMark + EncodeUtf16Le(u"[A][E][t][z]line one, longer than the old\n[A][E][t][z]line two\n");
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]line two")) << follow.Stderr();
    follow.Signal(SIGTERM);
    follow.Wait();
    const std::vector<std::string> want = {"[A][E][t][z]old", "[A][E][t][z]line one, longer than the old",
                                           "[A][E][t][z]line two"};
    EXPECT_EQ(follow.Lines(), want);
    EXPECT_NE(follow.Stderr().find(path + " was cut; reading it from its start"), std::string::npos) << follow.Stderr();
}

// A FIFO is not a log file: refused at once, given as the file or put in the followed file's
// place, never waited on.
TEST_F(LogTool, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = root_.HostPath("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{fifo}, {"--follow", fifo}, {"--json", fifo}}) {
        SCOPED_TRACE(args.front());
        ChildProcess run([&] {
            std::vector<std::string> argv{TestSupport::BinPath("dormivo-log")};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_EQ(run.Wait(), 1);
        EXPECT_NE(run.Stderr().find("is not a regular file"), std::string::npos) << run.Stderr();
    }

    const std::string path = WriteLog(u"[A][E][t][z]before\n");
    ChildProcess follow({TestSupport::BinPath("dormivo-log"), "--follow", path});
    ASSERT_TRUE(follow.WaitForLine("[A][E][t][z]before"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(follow.Wait(), 1);
    EXPECT_NE(follow.Stderr().find(path + " is not a regular file"), std::string::npos) << follow.Stderr();
}

TEST_F(LogTool, TimelineOfALogFileIsInLineOrderAndRenders) {
    const std::u16string cycle =
        u"[A][E][t][DefaultZ]Dormivo#66;[Dormivo] Message=0x00000001; dwPmFlags=0x00400000 \r\n\n"
        u"[A][E][t][DefaultZ]Dormivo#96;[Dormivo] POWER_STATE_UNATTENDED \r\n\n"
        u"[A][E][t][DefaultZ]Dormivo#146;CBasePowerStateMethod1::DoUnattended\n\n"
        u"[A][E][t][DefaultZ]Dormivo#76;CBasePowerStateMethod::HeadSet_CONNECTED\n\n"
        u"[A][E][t][DefaultZ]Dormivo#101;[Dormivo] g_pfnKeepUnattendedModeMoreTime \r\n\n";
    const std::string svg = root_.HostPath("t.svg");
    const ProcessResult r = Run({"--timeline", svg, WriteLog(cycle)});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "timeline of 5 lines written to " + svg + "\n");
    const std::string text = TestSupport::ReadFileBytes(svg);
    EXPECT_NE(text.find("LINE ORDER, not time"), std::string::npos);
    EXPECT_NE(text.find("unattended: kept playing: headset"), std::string::npos);
    EXPECT_NE(text.find(">line 1<"), std::string::npos);
    EXPECT_EQ(text.find("<script"), std::string::npos);
    for (const char* lane : {">power<", ">window<", ">player<", ">accessories<"}) {
        EXPECT_NE(text.find(lane), std::string::npos) << lane;
    }
    const std::string png = root_.HostPath("t.png");
    const ProcessResult render = RunProcess({"/usr/bin/rsvg-convert", svg, "-o", png});
    EXPECT_EQ(render.ExitCode, 0) << render.Stderr;
    EXPECT_EQ(TestSupport::ReadFileBytes(png).substr(0, 8), "\x89PNG\r\n\x1A\n");
}

TEST_F(ToolsTest, FollowsTheHostsLogAcrossTheNextLoad) {
    // Two runs of the host with file output and FileMode 0: the second deletes the first
    // one's file and makes it again.
    EnableFileOutput();
    const std::string log = root_.HostPath(kHostLog);
    ChildProcess follow({TestSupport::BinPath("dormivo-log"), "--follow", "--source", "Dormivo", log});
    auto attached = [](const std::string& line) {
        return line.find("[Dormivo] DLL_PROCESS_ATTACH") != std::string::npos;
    };
    auto detached = [](const std::string& line) {
        return line.find("[Dormivo]DLL_PROCESS_DETACH") != std::string::npos;
    };
    // The run-th attach and detach (the waits look at every line so far).
    auto count = [&](const std::function<bool(const std::string&)>& match) {
        std::size_t n = 0;
        for (const std::string& line : follow.Lines()) n += match(line) ? 1 : 0;
        return n;
    };
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto host = StartHost({});
        ASSERT_TRUE(follow.WaitForLine([&](const std::string&) { return count(attached) == run; })) << follow.Stderr();
        StopHost(*host, SIGTERM);
        ASSERT_TRUE(follow.WaitForLine([&](const std::string&) { return count(detached) == run; })) << follow.Stderr();
    }
    follow.Signal(SIGTERM);
    follow.Wait();
    EXPECT_NE(follow.Stderr().find("made anew"), std::string::npos) << follow.Stderr();
    EXPECT_EQ(count(attached), 2u);
}

}  // namespace
}  // namespace ToolTest
