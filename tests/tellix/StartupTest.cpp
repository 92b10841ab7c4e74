// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Start-up: the exe title, the log file and its header, the clock, the logger's own
// diagnostics, failures, and shutdown.
#include <filesystem>
#include <fstream>

#include "Runtime/ModuleEntry.h"
#include "Tellix/TellixInternal.h"
#include "dormivo/Files.h"
#include "tests/tellix/TellixFixture.h"

namespace TellixTest {
namespace {

class StartupTest : public LoggerTest {
  protected:
    void WriteHostFile(const std::string& relative, const std::string& bytes) {
        std::ofstream out(HostPath(relative), std::ios::binary);
        out << bytes;
    }
    std::u16string Internal(const std::u16string& time, const std::u16string& message) {
        return u"[" + time + u"][SampleCF.exe][" + Dec(GetCurrentThreadId()) + u"]" + message + u"\n";
    }
};

TEST(ExeTitle, ComputedFromTheExecutablePath) {
    struct Case {
        const char16_t* Path;
        const char16_t* Title;
    };
    const Case cases[] = {
        {u"\\Program Files\\Sample\\Player.exe", u"Player"},
        {u"\\Apps\\Abcdefgh.exe", u"Abcdefgh"},
        // 65+98+99+100+101+102+103+104+105 = 877, low 8 bits 0x6D.
        {u"\\Apps\\Abcdefghi.exe", u"Abcdef6D"},
        {u"\\Program Files\\Sample\\SamplePlayer.exe", u"SampleCF"},
        {u"\\My.Apps\\player", u"player"},
        {u"\\usr\\bin\\dormivo-host", u"dormivEB"},
        {u"\\a\\archive.tar.gz", u"archiv57"},  // the last dot ends it: "archive.tar"
        {u"player.exe", u""},
        {u"", u""},
        {u"\\", u""},
    };
    for (const Case& c : cases) {
        WCHAR title[TELLIX_PATH_CHARS];
        ComputeExeFileTitle(c.Path, title);
        EXPECT_EQ(std::u16string(title), c.Title) << TestSupport::Narrow(c.Path);
    }
}

TEST_F(StartupTest, ExeTitleIsCachedAndRetriedWhileUnknown) {
    PlatformTest::FailCall("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(GetExeFileTitle()), u"");
    EXPECT_EQ(TakeLines(), (Lines{u"[14:03:27][Tellix]Failed to GetModuleFileName in GetExeFileTitle\n"}));
    EXPECT_EQ(std::u16string(GetExeFileTitle()), u"SampleCF");
    PlatformTest::SetModuleFileName(u"\\Other\\Player.exe");
    EXPECT_EQ(std::u16string(GetExeFileTitle()), u"SampleCF");
}

TEST_F(StartupTest, TimeBaseAndLogTime) {
    struct Case {
        SYSTEMTIME Local;
        DWORD TicksAtBase;
        DWORD Offset;
        DWORD TicksLater;
        WORD H, M, S, Ms;
    };
    const Case cases[] = {
        {{2024, 1, 1, 1, 10, 0, 0, 999}, 45000000u, 77400000u, 45000000u, 10, 0, 0, 0},
        {{2024, 1, 1, 1, 10, 0, 0, 0}, 45000000u, 77400000u, 45000000u + 3723004u, 11, 2, 3, 4},
        {{2024, 1, 1, 1, 23, 59, 59, 0}, 1000u, 86398000u, 3000u, 0, 0, 1, 0},
        // The sum wraps at 2^32, which is no whole number of days (2^32 = 49 days + 61367296 ms):
        // six milliseconds later the time of day has jumped.
        {{2024, 1, 1, 1, 0, 0, 0, 0}, 0xFFFFFFFFu, 86400000u - 61367295u, 5u, 6, 57, 12, 710},
    };
    for (const Case& c : cases) {
        TellixContext ctx;
        PlatformTest::SetLocalTime(c.Local);
        PlatformTest::SetTickCount(c.TicksAtBase);
        EXPECT_EQ(ComputeTimeBase(ctx), 1u);
        EXPECT_EQ(ctx.m_dwTimeOffset, c.Offset) << c.TicksAtBase;
        PlatformTest::SetTickCount(c.TicksLater);
        SYSTEMTIME st{0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0, 0, 0, 0};
        EXPECT_EQ(GetLogTime(ctx, &st), 1u);
        EXPECT_EQ(st.wHour, c.H);
        EXPECT_EQ(st.wMinute, c.M);
        EXPECT_EQ(st.wSecond, c.S);
        EXPECT_EQ(st.wMilliseconds, c.Ms);
        EXPECT_EQ(st.wYear, 0xAAAA);  // no other field is set
        DeleteCriticalSection(&ctx.m_csLock);
    }
}

TEST_F(StartupTest, LogInternalShowsTimeSinceStartUntilTheBaseIsSet) {
    PlatformTest::SetTickCount(12 * 60000 + 45317);
    EXPECT_EQ(LogInternal(*ctx_, u"Create the log file %s unsuccessfully\n", u"\\Tellixer\\SampleCF.log"), 1u);
    EXPECT_EQ(TakeLines(),
              (Lines{Internal(u"00:12:45:317", u"Create the log file \\Tellixer\\SampleCF.log unsuccessfully\n")}));
    PlatformTest::SetTickCount(86400000u + 5);
    LogInternal(*ctx_, u"%s", u"100%");
    EXPECT_EQ(TakeLines(), (Lines{Internal(u"00:00:00:005", u"100%")}));
}

TEST_F(StartupTest, DefaultOutputMakesNoFolderNoFileNoHeader) {
    Start();
    EXPECT_FALSE(TestSupport::FileExists(HostPath("Tellixer")));
    EXPECT_EQ(ctx_->m_hLogFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ctx_->m_bInitialized, 1u);
    EXPECT_NE(ctx_->m_dwTimeOffset, 0u);
}

TEST_F(StartupTest, FileModeZeroBeginsAFreshFileWithBomAndHeader) {
    SetGlobal(u"OutputType", 3);
    std::filesystem::create_directories(HostPath("Tellixer"));
    WriteHostFile(kLogFile, std::string("\xFF\xFEo\0l\0d\0\n\0", 10));
    PlatformTest::SetExeVersion(1, 0, 2, 15);
    Start();
    EXPECT_EQ(FileBytes().substr(0, 4), std::string("\xFF\xFE[\0", 4));
    EXPECT_EQ(FileText(), u"\uFEFF[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n");
    const Lines lines = TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), u"[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n");  // also to the debugger
}

TEST_F(StartupTest, AppendModeAddsOnlyAHeaderAndABomOnlyToAnEmptyFile) {
    SetGlobal(u"OutputType", 2);
    SetGlobal(u"FileMode", 1);
    PlatformTest::SetNoExeVersion();
    std::filesystem::create_directories(HostPath("Tellixer"));
    WriteHostFile(kLogFile, std::string("\xFF\xFEo\0l\0d\0\n\0", 10));
    Start();
    EXPECT_EQ(FileText(), u"\uFEFFold\n[14:03:27][SampleCF.exe]\r\n");
    EXPECT_EQ(TakeLines().back(), u"[14:03:27][SampleCF.exe]\r\n");

    WriteHostFile(kLogFile, "");
    NewContext();
    Start();
    EXPECT_EQ(FileText(), u"\uFEFF[14:03:27][SampleCF.exe]\r\n");
}

TEST_F(StartupTest, CreateLogFileReplacesAnOpenHandle) {
    std::filesystem::create_directories(HostPath("Tellixer"));
    ASSERT_TRUE(CreateLogFile(*ctx_, u"\\Tellixer\\a.log"));
    const std::size_t handles = PlatformTest::OpenHandleCount();
    ASSERT_TRUE(CreateLogFile(*ctx_, u"\\Tellixer\\b.log"));
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
    EXPECT_EQ(FileBytes("Tellixer/a.log"), std::string("\xFF\xFE", 2));
    EXPECT_EQ(FileBytes("Tellixer/b.log"), std::string("\xFF\xFE", 2));
}

TEST_F(StartupTest, WriteExeInfoWithoutFileTellsTheDebugger) {
    EXPECT_EQ(WriteExeInfo(*ctx_), 0u);
    EXPECT_EQ(TakeLines(), (Lines{u"[14:03:27][SampleCF.exe][Tellix]File handle is invalid in WriteExeInfo\n"}));
}

TEST_F(StartupTest, VersionLookupFailuresGiveNoVersion) {
    WORD version[4] = {9, 9, 9, 9};
    PlatformTest::SetExeVersion(3, 4, 5, 6);
    ASSERT_EQ(GetExeVersionInfo(version), 1u);
    EXPECT_EQ(version[0], 3);
    EXPECT_EQ(version[3], 6);
    TakeLines();
    struct Case {
        const char* Call;
        std::u16string Diag;  // empty: none
    };
    const Case cases[] = {
        {"GetModuleFileNameW", u"[14:03:27][Tellix]Failed to GetModuleFileName in GetExeVersionInfo\n"},
        {"GetFileVersionInfoW",
         u"[14:03:27][Tellix]Failed to GetFileVersionInfo from " + std::u16string(kExePath) + u"\n"},
        {"VerQueryValueW", u"[14:03:27][Tellix]Failed to VerQueryValue from " + std::u16string(kExePath) + u"\n"},
        {"AllocNothrow", u""},
    };
    for (const Case& c : cases) {
        PlatformTest::FailCall(c.Call, ERROR_RESOURCE_TYPE_NOT_FOUND);
        EXPECT_EQ(GetExeVersionInfo(version), 0u) << c.Call;
        PlatformTest::ClearFaults();
        EXPECT_EQ(TakeLines(), c.Diag.empty() ? Lines{} : Lines{c.Diag}) << c.Call;
    }
    PlatformTest::SetNoExeVersion();
    EXPECT_EQ(GetExeVersionInfo(version), 0u);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(StartupTest, PlainFileNamedLikeTheFolderFailsStartUp) {
    SetGlobal(u"OutputType", 3);
    WriteHostFile("Tellixer", "not a folder");
    PlatformTest::SetTickCount(765317);
    TakeLines();
    EXPECT_EQ(StartLogger(*ctx_), 0u);
    const Lines lines = TakeLines();
    ASSERT_GE(lines.size(), 2u) << Show(lines);
    EXPECT_EQ(lines[lines.size() - 2],
              Internal(u"00:12:45:317", u"Failed to create log file \\Tellixer\\SampleCF.log\n"));
    EXPECT_EQ(lines.back(),
              Internal(u"00:12:45:317", u"Create the log file \\Tellixer\\SampleCF.log unsuccessfully\n"));
    EXPECT_EQ(ctx_->m_hLogFile, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ctx_->m_bZoneRegistered[1].load(), 0u);
    EXPECT_EQ(TestSupport::ReadFileBytes(HostPath("Tellixer")), "not a folder");
}

TEST_F(StartupTest, FileStepFailures) {
    struct Case {
        const char* What;
        std::u16string ExePath;
        const char* Call;     // made to fail, or null
        std::u16string Last;  // the last line start-up writes
    };
    const Case cases[] = {
        {"no backslash", u"player.exe", nullptr, u"Failed to get exe file title, cannot create log file\n"},
        {"folder", kExePath, "CreateDirectoryW", u"Create the log foder \\Tellixer\\ unsuccessfully\n"},
        {"file", kExePath, "CreateFileW", u"Create the log file \\Tellixer\\SampleCF.log unsuccessfully\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        NewContext();
        SetGlobal(u"OutputType", 2);
        PlatformTest::SetModuleFileName(c.ExePath);
        ResetExeFileTitle();
        PlatformTest::SetTickCount(1000);
        if (c.Call != nullptr) PlatformTest::FailCall(c.Call, ERROR_ACCESS_DENIED);
        TakeLines();
        EXPECT_EQ(StartLogger(*ctx_), 0u);
        PlatformTest::ClearFaults();
        const Lines lines = TakeLines();
        ASSERT_FALSE(lines.empty());
        const std::u16string title = c.ExePath == kExePath ? u"SampleCF" : u"";
        EXPECT_EQ(lines.back(),
                  u"[00:00:01:000][" + title + u".exe][" + Dec(GetCurrentThreadId()) + u"]" + c.Last + u"\n");
        EXPECT_EQ(ctx_->m_bZoneRegistered[1].load(), 0u);
    }
}

TEST_F(StartupTest, EmptyTitleWithoutFileOutputStillStarts) {
    PlatformTest::SetModuleFileName(u"player.exe");
    Start();
    ASSERT_TRUE(SetLogLocation(65, 3, 0, nullptr, 0));
    LogPrint(u"Ready");
    EXPECT_EQ(TakeLines().back(), u"[A][E][][DefaultZ]Ready\n");
}

// A failure at zone 2 leaves zone 65 unregistered; the open file keeps its header and is
// closed by the shutdown.
TEST_F(StartupTest, FailureAtSecondZoneKeepsTheFileUntilClose) {
    Start();  // first load: every key exists afterwards
    NewContext();
    SetGlobal(u"OutputType", 3);
    PlatformTest::SetNoExeVersion();
    PlatformTest::SetTickCount(1000);
    // Second load: "Tellixer" is the first key opened or created, "Zone" the second, "Tellix"
    // the third, "Win32" the fourth.
    PlatformTest::FailCall("RegCreateKeyExW", ERROR_ACCESS_DENIED, PlatformTest::FaultMode::Nth, 4);
    TakeLines();
    const std::size_t handles = PlatformTest::OpenHandleCount();
    EXPECT_EQ(StartLogger(*ctx_), 0u);
    const Lines lines = TakeLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), Internal(u"00:00:01:000", u"Create zone setting for Win32 unsuccessfully\n"));
    EXPECT_EQ(ctx_->m_bZoneRegistered[1].load(), 1u);
    EXPECT_EQ(ctx_->m_bZoneRegistered[2].load(), 0u);
    EXPECT_EQ(ctx_->m_bZoneRegistered[65].load(), 0u);
    EXPECT_EQ(ctx_->m_ZoneSettings[65].Name[0], 0);
    EXPECT_EQ(ctx_->m_dwTimeOffset, 0u);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles + 1);  // the log file
    EXPECT_EQ(FileText(), u"\uFEFF[14:03:27][SampleCF.exe]\r\n");

    CloseLoggerContext(*ctx_);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
    EXPECT_EQ(FileText(), u"\uFEFF[14:03:27][SampleCF.exe]\r\n");
    InitializeCriticalSection(&ctx_->m_csLock);  // for the fixture's clean-up
}

// The one instance: built on the first call, CloseLogger on the exit list, started once.
TEST_F(StartupTest, LoggerInstanceStartsOnceAndClosesFromTheExitList) {
    SetGlobal(u"OutputType", 2);
    TellixContext* logger = GetLoggerInstance();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->m_bInitialized, 1u);
    EXPECT_EQ(GetLoggerInstance(), logger);
    g_pLogger.store(logger);
    TELLIX_LOG(65, 3, u".\\Dormivo", u"last line\n");
    const std::size_t handles = PlatformTest::OpenHandleCount();
    Runtime::RunExitList();
    EXPECT_EQ(g_pLogger.load(), nullptr);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles - 1);
    const std::u16string text = FileText();
    EXPECT_TRUE(text.ends_with(u";last line\n\n")) << TestSupport::Narrow(text);
}

}  // namespace
}  // namespace TellixTest
