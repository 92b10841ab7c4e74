// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Line output: the four formats, severity letters, the outputs OutputType selects, system
// error texts and long messages.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Runtime/WideString.h"
#include "dormivo/Debug.h"
#include "dormivo/ErrorText.h"
#include "dormivo/Files.h"
#include "dormivo/Kernel.h"
#include "tests/tellix/TellixFixture.h"

namespace TellixTest {
namespace {

// Every case both ways a line is written: the print at a location (TELLIX_LOG's), and the
// older pair of the location and the print; both give the same lines.
class OutputTest : public LoggerTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        oneCall_ = GetParam();
    }
    // Started with the given OutputType (file output creates \Tellixer\SampleCF.log).
    void StartWith(DWORD outputType) {
        SetGlobal(u"OutputType", outputType);
        Start();
        TakeLines();
    }
    // The file's text after its byte-order mark and header line.
    std::u16string FileLines() {
        const std::u16string text = FileText();
        const std::size_t header = text.find(u"\r\n");
        return header == std::u16string::npos ? std::u16string() : text.substr(header + 2);
    }
};

TEST_P(OutputTest, FourLineFormats) {
    StartWith(3);
    const std::u16string tid = Dec(GetCurrentThreadId());
    struct Case {
        const char16_t* File;
        DWORD OutputEnable;
        std::u16string Expected;
    };
    const Case cases[] = {
        {nullptr, 1, u"[A][E][SampleCF][DefaultZ]Ready\n"},
        {nullptr, 3, u"[A][E][SampleCF][DefaultZ][" + tid + u"]Ready\n"},
        {u".\\Dormivo", 1, u"[A][E][SampleCF][DefaultZ]Dormivo#120;Ready\n"},
        {u".\\Dormivo", 3, u"[A][E][SampleCF][DefaultZ][" + tid + u"]Dormivo#120;Ready\n"},
    };
    std::u16string all;
    for (const Case& c : cases) {
        ctx_->m_ZoneSettings[65].OutputEnable = c.OutputEnable;
        ASSERT_TRUE(IsZoneEnabled(65, 3));
        EXPECT_TRUE(Log(65, 3, 0, c.File, 120, u"Ready"));
        EXPECT_EQ(TakeLines(), (Lines{c.Expected}));
        all += c.Expected;
    }
    // Values are never read as formats, and a negative line stays signed.
    EXPECT_TRUE(Log(65, 3, 0, u"a\\%s%d", -7, u"%s", u"100% %d"));
    EXPECT_EQ(TakeLines(), (Lines{u"[A][E][SampleCF][DefaultZ][" + tid + u"]%s%d#-7;100% %d\n"}));
    all += u"[A][E][SampleCF][DefaultZ][" + tid + u"]%s%d#-7;100% %d\n";
    EXPECT_EQ(FileLines(), all);
}

TEST_P(OutputTest, SeverityLetters) {
    StartWith(1);
    ctx_->m_ZoneSettings[65].Severity = 0;
    const char16_t* letters[] = {u"R", u"I", u"W", u"E", u"F"};
    for (DWORD severity = 0; severity < 5; ++severity) {
        ASSERT_TRUE(IsZoneEnabled(65, severity));
        EXPECT_TRUE(Log(65, severity, 0, nullptr, 0, u"m"));
        EXPECT_EQ(TakeLines(), (Lines{u"[A][" + std::u16string(letters[severity]) + u"][SampleCF][DefaultZ]m\n"}));
    }
}

TEST_P(OutputTest, OutputTypeSelectsTheOutputs) {
    struct Case {
        DWORD OutputType;
        bool Debugger;
        bool File;
    };
    const Case cases[] = {{1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.OutputType);
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        NewContext();
        StartWith(c.OutputType);
        EXPECT_EQ(TestSupport::FileExists(HostPath(kLogFile)), (c.OutputType & 2) != 0);
        EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 5, u"Line %d\n", 1));
        const std::u16string line = u"[A][E][SampleCF][DefaultZ]Dormivo#5;Line 1\n\n";
        EXPECT_EQ(TakeLines(), c.Debugger ? Lines{line} : Lines{});
        if (c.File) {
            EXPECT_EQ(FileLines(), line);
        }
        EXPECT_EQ(ctx_->m_dwZoneId, 0u);
        EXPECT_TRUE(TryEnterCriticalSection(&ctx_->m_csLock));  // the line left the lock
        LeaveCriticalSection(&ctx_->m_csLock);
    }
}

TEST_P(OutputTest, FileOutputWithoutOpenFileWritesNothingAndReleasesTheLock) {
    StartWith(2);
    CloseLogFile(*ctx_);
    const std::string before = FileBytes();
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 5, u"lost"));
    EXPECT_EQ(FileBytes(), before);
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_EQ(ctx_->m_pszFile, nullptr);
    bool entered = false;
    std::thread other([&] {
        entered = SetLogLocation(65, 3, 0, nullptr, 1) != FALSE;
        if (entered) LogPrint(u"next");
    });
    other.join();
    EXPECT_TRUE(entered);
}

TEST_P(OutputTest, ErrorCodeGivesTheSystemText) {
    StartWith(1);
    WCHAR expected[1025] = {};
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, expected, 1024, nullptr), 0u);
    EXPECT_TRUE(Log(65, 3, ERROR_ACCESS_DENIED, nullptr, 0, u"ignored %d %s", 7, u"x"));
    EXPECT_EQ(TakeLines(), (Lines{u"[A][E][SampleCF][DefaultZ]" + std::u16string(expected) + u"\n"}));
    // A code without a text gives an empty message.
    EXPECT_TRUE(Log(65, 3, 0xDEADBEEFu, nullptr, 0, u"ignored"));
    EXPECT_EQ(TakeLines(), (Lines{u"[A][E][SampleCF][DefaultZ]\n"}));
}

// A message of 2,000 characters is cut to 1,024. The file line is cut at 1,024 characters
// in all and still ends with its line feed, so the next line starts a line of its own.
TEST_P(OutputTest, LongMessageIsCutAndTheFileLineStillEnds) {
    StartWith(3);
    std::u16string message;
    for (int i = 0; i < 2000; ++i) message.push_back(static_cast<char16_t>(u'a' + i % 26));
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 120, u"%s", message.c_str()));
    const std::u16string prefix = u"[A][E][SampleCF][DefaultZ]Dormivo#120;";
    EXPECT_EQ(TakeLines(), (Lines{prefix + message.substr(0, 1024) + u"\n"}));
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 121, u"next"));
    TakeLines();

    const std::u16string expectedFile =
        prefix + message.substr(0, 1024 - prefix.size() - 1) + u"\n" + u"[A][E][SampleCF][DefaultZ]Dormivo#121;next\n";
    EXPECT_EQ(FileLines(), expectedFile);
}

// A source name longer than a whole debugger line (a caller's string) still gives one line
// on each output that ends with its line feed: the prefix is cut, the message left out.
TEST_P(OutputTest, ASourceNameLongerThanALineIsCutAndTheLinesStillEnd) {
    StartWith(3);
    const std::u16string file(5000, u'f');
    EXPECT_TRUE(Log(65, 3, 0, file.c_str(), 7, u"lost %d", 1));
    const Lines lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::u16string prefix = u"[A][E][SampleCF][DefaultZ]";
    EXPECT_EQ(lines[0].size(), DEBUG_LINE_CHARS - 1);
    EXPECT_EQ(lines[0], prefix + file.substr(0, DEBUG_LINE_CHARS - 2 - prefix.size()) + u"\n");
    EXPECT_EQ(FileLines(), prefix + file.substr(0, TELLIX_MESSAGE_CHARS - 1 - prefix.size()) + u"\n");
}

TEST_P(OutputTest, FileReceivesLinesInOrderAfterTheHeaderAsUtf16Le) {
    PlatformTest::SetExeVersion(1, 0, 2, 15);
    StartWith(2);
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 1, u"first\n"));
    EXPECT_TRUE(Log(65, 4, 0, u".\\Dormivo", 2, u"zweite \u00e9\U0001F600"));
    const std::string bytes = FileBytes();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(TestSupport::DecodeUtf16Le(bytes),
              u"\uFEFF[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n"
              u"[A][E][SampleCF][DefaultZ]Dormivo#1;first\n\n"
              u"[A][F][SampleCF][DefaultZ]Dormivo#2;zweite \u00e9\U0001F600\n");
    // Little-endian byte order of one known unit: 'A' of the first "[A]".
    const std::size_t a = bytes.find(std::string("[\0A\0]\0", 6));
    EXPECT_NE(a, std::string::npos);
}

// Two loggers writing one log at once (two processes of one program do): every line lands
// whole at the end of the file, none is written over by the other.
TEST_P(OutputTest, TwoWritersOfOneLogLoseNoLine) {
    constexpr int kLines = 4000;
    TellixContext a;
    TellixContext b;
    for (TellixContext* ctx : {&a, &b}) {
        ctx->m_GlobalSetting.OutputType = 2;
        ctx->m_GlobalSetting.FileMode = 1;
        ASSERT_TRUE(CreateDirectoryW(u"\\Tellixer", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateLogFile(*ctx, u"\\Tellixer\\shared.log"));
    }
    GetExeFileTitle();  // known before anyone logs, as start-up makes it
    auto writer = [](TellixContext* ctx, const WCHAR* message) {
        for (int i = 0; i < kLines; ++i) {
            EnterCriticalSection(&ctx->m_csLock);  // as SetLogLocation leaves it for the print
            EmitLogLine(*ctx, message);
        }
    };
    std::thread first(writer, &a, u"first writer's line");
    std::thread second(writer, &b, u"other writer's line");
    first.join();
    second.join();
    for (TellixContext* ctx : {&a, &b}) {
        CloseLogFile(*ctx);
        DeleteCriticalSection(&ctx->m_csLock);
    }

    std::u16string text = FileText("Tellixer/shared.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], u'\uFEFF');
    text.erase(0, 1);
    int firsts = 0;
    int others = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(u'\n', start);
        ASSERT_NE(end, std::u16string::npos) << "a line without its end";
        const std::u16string line = text.substr(start, end - start);
        if (line == u"[A][R][SampleCF][]first writer's line")
            ++firsts;
        else if (line == u"[A][R][SampleCF][]other writer's line")
            ++others;
        else
            ADD_FAILURE() << "damaged line: " << TestSupport::Narrow(line);
        start = end + 1;
    }
    EXPECT_EQ(firsts, kLines);
    EXPECT_EQ(others, kLines);
}

// The lines' writes go through the platform's WriteFile fault point: a failed write loses its
// own line only. A log file made again takes the lines from then on.
TEST_P(OutputTest, AFailedWriteLosesItsLineOnlyAndLinesFollowTheLogFileMadeAgain) {
    StartWith(2);
    PlatformTest::FailCall("WriteFile", ERROR_DISK_FULL);
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 1, u"lost"));
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 2, u"kept"));
    const std::u16string kept = u"[A][E][SampleCF][DefaultZ]Dormivo#2;kept\n";
    EXPECT_EQ(FileLines(), kept);

    ASSERT_TRUE(CreateLogFile(*ctx_, u"\\Tellixer\\again.log"));
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 3, u"moved"));
    EXPECT_EQ(FileLines(), kept);
    EXPECT_EQ(FileText("Tellixer/again.log"), u"\uFEFF[A][E][SampleCF][DefaultZ]Dormivo#3;moved\n");
    CloseLogFile(*ctx_);
    EXPECT_TRUE(Log(65, 3, 0, u".\\Dormivo", 4, u"nowhere"));
    EXPECT_EQ(FileText("Tellixer/again.log"), u"\uFEFF[A][E][SampleCF][DefaultZ]Dormivo#3;moved\n");
}

// A thread ended by force before its line writes nothing and stops in the logging call; one
// ended while its line is being written finishes that line and stops at its next platform
// call. CloseLogger waits for the line under way, and for no thread that has stopped.
TEST_P(OutputTest, AThreadEndedByForceStopsBeforeOrAfterItsLineAndCloseWaitsOnlyForTheLine) {
    StartWith(2);
    using Test = std::remove_pointer_t<decltype(this)>;
    struct Shared {
        Test* Self;
        const char16_t* Message;
        std::atomic<bool> Go{false};
        std::atomic<bool> Returned{false};
        std::atomic<bool> After{false};
    };
    const auto run = [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        while (!s->Go.load()) std::this_thread::yield();  // host code, no platform call
        s->Self->Log(65, 3, 0, u".\\Worker", 1, u"%s", s->Message);
        s->Returned = true;
        Sleep(1);  // an ended thread stops here at the latest
        s->After = true;
        return 0;
    };
    constexpr DWORD kBound = 10000;

    // Ended before the line: it stops in the logging call, before it writes or is counted.
    Shared before{this, u"never written"};
    unsigned parked = PlatformTest::ParkedThreadCount();
    HANDLE first = CreateThread(nullptr, 0, run, &before, 0, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TerminateThread(first, 1));
    before.Go = true;
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parked + 1, kBound));
    EXPECT_FALSE(before.Returned.load());

    // Ended while its write is held: the line is written whole, the thread stops after it.
    Shared during{this, u"under way"};
    PlatformTest::HoldCall("WriteFile");
    parked = PlatformTest::ParkedThreadCount();
    HANDLE second = CreateThread(nullptr, 0, run, &during, 0, nullptr);
    ASSERT_NE(second, nullptr);
    during.Go = true;
    ASSERT_TRUE(PlatformTest::WaitUntilHeld("WriteFile", kBound));
    ASSERT_TRUE(TerminateThread(second, 2));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CloseLoggerContext(*ctx_);
        closed = true;
    });
    Sleep(50);
    EXPECT_FALSE(closed.load()) << "the log file was closed under a line being written";
    PlatformTest::ReleaseCall("WriteFile");
    closer.join();
    ASSERT_TRUE(PlatformTest::WaitUntilParked(parked + 1, kBound));
    EXPECT_TRUE(during.Returned.load());
    EXPECT_FALSE(during.After.load());
    EXPECT_EQ(FileLines(), u"[A][E][SampleCF][DefaultZ]Worker#1;under way\n");
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    InitializeCriticalSection(&ctx_->m_csLock);  // for the fixture's clean-up
}

// A line for the debugger alone goes to stderr as its text in UTF-8 while nothing captures
// it (made in UTF-8 straight away): the very bytes that the UTF-16 line captured from the same
// call converts to. Every place a block of ASCII can start, end or be broken (a character above
// U+007F, a surrogate pair, one whose halves come from two values, one cut by the message's
// end, unpaired halves), padding, numbers, a system error text and a thread column.
TEST_P(OutputTest, ADebuggerLineOnStderrIsTheUtf8OfItsUtf16Line) {
    StartWith(1);
    const std::string path = HostPath("stderr.txt");
    struct Call {
        std::function<void()> Log;
        std::string What;
    };
    std::vector<Call> calls;
    std::u16string alphabet;
    for (int i = 0; i < 2100; ++i) alphabet.push_back(static_cast<char16_t>(u'a' + i % 26));
    std::vector<std::u16string> values;
    values.reserve(1000);  // the calls keep pointers into it
    auto text = [&](std::u16string value, const std::string& what, std::size_t skip = 0) {
        values.push_back(std::move(value));
        const char16_t* at = values.back().c_str() + skip;
        calls.push_back({[this, at] { Log(65, 3, 0, u".\\Dormivo", 120, u"%s", at); }, what});
    };
    // A value at every even offset from a 32-byte boundary, of lengths around the blocks.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 100u}) {
            text(std::u16string(shift, u'-') + alphabet.substr(0, length),
                 "shift " + std::to_string(shift) + ", " + std::to_string(length) + " characters", shift);
        }
    }
    for (const std::size_t length : {1000u, 1023u, 1024u, 1025u, 2000u}) text(alphabet.substr(0, length), "long");
    for (const std::size_t at : {0u, 5u, 15u, 16u, 17u, 31u, 40u}) {
        for (const std::u16string& odd :
             {std::u16string(u"\u00fc"), std::u16string(u"\u20ac"), std::u16string(u"\xD83D\xDE00"),
              std::u16string(u"\xD83D"), std::u16string(u"\xDE00"), std::u16string(u"\xDE00\xD83D")}) {
            std::u16string value = alphabet.substr(0, 60);
            value.insert(at, odd);
            text(value, "odd at " + std::to_string(at));
        }
    }
    text(alphabet.substr(0, 1023) + u"\xD83D\xDE00", "a pair cut by the message's end");
    text(alphabet.substr(0, 1022) + u"\xD83D\xDE00", "a pair at the message's end");
    text(alphabet.substr(0, 1023) + u"\xD83D", "a high half at the message's end");
    calls.push_back({[this] {
                         Log(65, 3, 0, u".\\Dormivo", 120, u"%s%s|%s", u"ab\xD83D",
                             u"\xDE00"
                             u"cd",
                             u"\xD83D");
                     },
                     "a pair from two values, a high half before literal text"});
    calls.push_back({[this] {
                         Log(65, 3, 0, u".\\D\u00f6rmivo", -7, u"\u00e9t\u00e9 %8s|%-6s|%05d|%x|%c", u"ab", u"\u20acx",
                             -42, 0xBEEFu, static_cast<WCHAR>(0xD83D));
                     },
                     "padding, numbers, a character"});
    calls.push_back({[this] { Log(65, 3, ERROR_ACCESS_DENIED, nullptr, 0, u"ignored"); }, "a system error text"});
    calls.push_back({[this] {
                         ctx_->m_ZoneSettings[65].OutputEnable = 3;
                         Log(65, 3, 0, nullptr, 0, u"with thread %d", 1);
                         ctx_->m_ZoneSettings[65].OutputEnable = 1;
                     },
                     "a thread column"});

    std::vector<std::string> expected;
    for (const Call& call : calls) {
        call.Log();
        const Lines lines = TakeLines();
        ASSERT_EQ(lines.size(), 1u) << call.What;
        expected.push_back(WideToUtf8(lines[0]));
    }
    PlatformTest::StopDebugCapture();
    std::fflush(stderr);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int saved = ::dup(STDERR_FILENO);
    std::vector<std::string> written;
    std::size_t offset = 0;
    for (const Call& call : calls) {
        ::dup2(file, STDERR_FILENO);
        call.Log();
        ::dup2(saved, STDERR_FILENO);
        const std::string all = TestSupport::ReadFileBytes(path);
        written.push_back(all.substr(offset));
        offset = all.size();
    }
    ::close(saved);
    ::close(file);
    PlatformTest::CaptureDebugOutput();
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(written[i], expected[i]) << calls[i].What;
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "OneCall" : "TwoCalls";
});

}  // namespace
}  // namespace TellixTest
