// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Debugger output: formatting, cut lines, capture, and whole lines on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Project.h"
#include "Platform/TestControl.h"
#include "dormivo/Debug.h"
#include "tests/support/TestSupport.h"

namespace {

class DebugTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }

    // Runs body with stderr sent to a file of the test's root; returns what reached it.
    template <typename Body>
    std::string StderrOf(Body body) {
        const std::string path = root_.HostPath("stderr.txt");
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        body();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(file);
        return TestSupport::ReadFileBytes(path);
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(DebugTest, LinesAreFormattedAndCapturedInOrder) {
    TestSupport::DebugCapture capture;
    NKDbgPrintfW(u"[%s#%d][%d][%s]Tellix ZONEID exceed MAX_ZONE_ID\n", u"..\\Tellix\\Tellixer", 120, 128, u"Big");
    NKDbgPrintfW(u"[%02d:%02d:%02d][%s.exe][%u]%s\n", 9, 5, 0, u"SampleCF", 57u, u"Succeed\r\n");
    OutputDebugStringW(u"plain text, no line feed");
    OutputDebugStringW(nullptr);
    NKDbgPrintfW(RuntimeFormat{nullptr});
    const std::vector<std::u16string> expected = {
        u"[..\\Tellix\\Tellixer#120][128][Big]Tellix ZONEID exceed MAX_ZONE_ID\n",
        u"[09:05:00][SampleCF.exe][57]Succeed\r\n\n",
        u"plain text, no line feed",
    };
    EXPECT_EQ(capture.Lines(), expected);
    EXPECT_TRUE(capture.Lines().empty()) << "taking the lines clears them";
}

TEST_F(DebugTest, CutLinesKeepTheLineEndOfTheirFormat) {
    const std::u16string longText(2 * DEBUG_LINE_CHARS, u'm');
    // A surrogate pair that straddles the cut must not leave half a character behind.
    std::u16string pairs;
    while (pairs.size() < 2 * DEBUG_LINE_CHARS) pairs += u"\U0001F600";
    const struct {
        const char* Name;
        std::function<void()> Write;
        std::u16string End;
    } cases[] = {
        {"format ending in LF", [&] { NKDbgPrintfW(u"[x]%s\n", longText.c_str()); }, u"mm\n"},
        {"format ending in CR LF", [&] { NKDbgPrintfW(u"[x]%s\r\n", longText.c_str()); }, u"mm\r\n"},
        {"format without line end", [&] { NKDbgPrintfW(u"[x]%s", longText.c_str()); }, u"mmm"},
        {"text ending in LF", [&] { OutputDebugStringW((u"[x]" + longText + u"\n").c_str()); }, u"mm\n"},
        {"pairs at the cut", [&] { NKDbgPrintfW(u"[x]%s\n", pairs.c_str()); }, u"\U0001F600\n"},
        {"pairs at the cut, odd start", [&] { NKDbgPrintfW(u"[xy]%s\n", pairs.c_str()); }, u"\U0001F600\n"},
    };
    TestSupport::DebugCapture capture;
    for (const auto& c : cases) {
        c.Write();
        const std::vector<std::u16string> lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.Name;
        const std::u16string& line = lines[0];
        EXPECT_GE(line.size(), DEBUG_LINE_CHARS - 2) << c.Name;
        EXPECT_LE(line.size(), DEBUG_LINE_CHARS - 1) << c.Name;
        EXPECT_EQ(line.substr(0, 2), u"[x") << c.Name;
        EXPECT_EQ(line.substr(line.size() - c.End.size()), c.End) << c.Name;
    }
}

TEST_F(DebugTest, StderrGetsUtf8LinesAndCaptureCanMirrorOrHoldThem) {
    const std::string written = StderrOf([] {
        NKDbgPrintfW(u"caf\u00e9 %s\n", u"\U0001F600");
        PlatformTest::CaptureDebugOutput(false);
        NKDbgPrintfW(u"held back\n");
        PlatformTest::CaptureDebugOutput(true);
        NKDbgPrintfW(u"mirrored\n");
        PlatformTest::StopDebugCapture();
        OutputDebugStringW(u"bad \xD800 half\n");
    });
    EXPECT_EQ(written, "caf\xC3\xA9 \xF0\x9F\x98\x80\nmirrored\nbad \xEF\xBF\xBD half\n");
    const std::vector<std::u16string> captured = PlatformTest::TakeDebugLines();
    EXPECT_EQ(captured, (std::vector<std::u16string>{u"held back\n", u"mirrored\n"}));
}

// A host's sink takes the lines off stderr; the observer sees every line either way.
TEST_F(DebugTest, ASinkTakesTheLinesInsteadOfStderrAndTheObserverStillSeesThem) {
    std::vector<std::u16string> sunk, observed;
    const auto keep = [](void* into, const WCHAR* line, std::size_t length) {
        static_cast<std::vector<std::u16string>*>(into)->emplace_back(line, length);
    };
    const std::string written = StderrOf([&] {
        Platform::SetDebugObserver(keep, &observed);
        NKDbgPrintfW(u"before\n");
        Platform::SetDebugSink(keep, &sunk);
        NKDbgPrintfW(u"sunk %d\n", 1);
        OutputDebugStringW(u"sunk 2\n");
        Platform::SetDebugSink(nullptr, nullptr);
        NKDbgPrintfW(u"after\n");
        Platform::SetDebugObserver(nullptr, nullptr);
    });
    EXPECT_EQ(written, "before\nafter\n");
    EXPECT_EQ(sunk, (std::vector<std::u16string>{u"sunk 1\n", u"sunk 2\n"}));
    EXPECT_EQ(observed, (std::vector<std::u16string>{u"before\n", u"sunk 1\n", u"sunk 2\n", u"after\n"}));
}

// A line made in UTF-8 already goes out as it is, however long; whatever takes the lines in
// UTF-16 refuses it, with nothing written, so that its caller sends the UTF-16 line instead.
TEST_F(DebugTest, AUtf8LineIsWrittenWholeUnlessSomethingTakesTheLines) {
    const std::string shortLine = "caf\xC3\xA9\n";
    const std::string longLine = std::string(3 * 4096, 'w') + "\n";  // beyond one atomic pipe write
    std::vector<bool> taken;
    const std::string written = StderrOf([&] {
        taken.push_back(Platform::OutputDebugUtf8Line(shortLine.data(), shortLine.size()));
        taken.push_back(Platform::OutputDebugUtf8Line(longLine.data(), longLine.size()));
        PlatformTest::CaptureDebugOutput(true);
        taken.push_back(Platform::OutputDebugUtf8Line(shortLine.data(), shortLine.size()));
        taken.push_back(Platform::OutputDebugUtf8Line(longLine.data(), longLine.size()));
        PlatformTest::StopDebugCapture();
    });
    EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(written, shortLine + longLine);
    EXPECT_TRUE(PlatformTest::TakeDebugLines().empty());
}

TEST_F(DebugTest, LinesOfManyThreadsNeverMix) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string written = StderrOf([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Long lines, so that a line written in pieces would show.
                const std::u16string body(1000 + 300 * t, static_cast<char16_t>(u'a' + t));
                for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"<%d:%d>%s\n", t, i, body.c_str());
            });
        }
        for (std::thread& th : threads) th.join();
    });
    std::vector<int> next(kThreads, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < written.size()) {
        const std::size_t end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        const std::string line = written.substr(start, end - start);
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "<%d:%d>%n", &t, &i, &used), 2) << line.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        EXPECT_EQ(line.substr(static_cast<std::size_t>(used)), std::string(1000 + 300 * t, static_cast<char>('a' + t)));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
