// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Text that holds format characters (zone names, source names, key names, paths, the
// executable's title, messages) is printed as text, never read as a format: on the debugger
// output and in the log file alike.
#include "tests/security/SecurityFixture.h"
#include "tests/tellix/TellixFixture.h"

namespace SecurityTest {
namespace {

using TellixTest::Lines;
using TellixTest::Show;

constexpr char16_t kFormatText[] = u"%s%d%n%x";

class FormatCharactersTest : public TellixTest::LoggerTest {
  protected:
    // File output on; the logger started and made the one logger.
    void StartWithFile() {
        SetGlobal(u"OutputType", 3);
        TakeLines();
        Start();
        TakeLines();
    }
    // The log file's lines written after its header.
    std::u16string FileTail(std::size_t from) const { return FileText().substr(from); }
};

TEST_F(FormatCharactersTest, ZoneSourceAndMessageTextArePrintedLiterally) {
    StartWithFile();
    ASSERT_TRUE(ctx_->RegisterZone(10, kFormatText, u".\\Sample", 1)) << Show(TakeLines());
    TakeLines();
    const std::size_t mark = FileText().size();
    const std::u16string message = u"100% done %s%n%08X";
    struct Case {
        const char16_t* File;
        const char16_t* Expected;
    } const cases[] = {
        {u"..\\%s%n\\%d%x.cpp", u"[A][E][SampleCF][%s%d%n%x]%d%x.cpp#7;100% done %s%n%08X\n"},
        {nullptr, u"[A][E][SampleCF][%s%d%n%x]100% done %s%n%08X\n"},
    };
    std::u16string expectedFile;
    for (const Case& c : cases) {
        SCOPED_TRACE(TestSupport::Narrow(c.Expected));
        const WCHAR* text = message.c_str();
        ASSERT_TRUE(IsZoneEnabled(10, 3));
        ASSERT_TRUE(Log(10, 3, 0, c.File, 7, u"%s", text));
        EXPECT_EQ(TakeLines(), Lines{c.Expected});
        expectedFile += c.Expected;
    }
    EXPECT_EQ(FileTail(mark), expectedFile);
    // The zone's key carries the name as it stands.
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\%s%d%n%x", u"OutputEnable"), 1u);
}

TEST_F(FormatCharactersTest, RegistrationDiagnosticsPrintNamesLiterally) {
    StartWithFile();
    struct Case {
        DWORD Id;
        const char16_t* Name;
        const char16_t* File;
        const char16_t* Expected;
    } const cases[] = {
        {200, u"%s%n", u"x%d%n", u"[x%d%n#5][200][%s%n]Tellix ZONEID exceed MAX_ZONE_ID\n"},
        {1, u"%x%x%x", u"%s", u"[%s#5][1][%x%x%x]Tellix SourcID 1 already registered with name Tellix\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TestSupport::Narrow(c.Expected));
        EXPECT_FALSE(ctx_->RegisterZone(c.Id, c.Name, c.File, 5));
        EXPECT_EQ(TakeLines(), Lines{c.Expected});
    }
    // A zone key that cannot be read: the diagnostic names the key path and the zone.
    DWORD enable = 9, severity = 9;
    EXPECT_EQ(ReadZoneSetting(kFormatText, &enable, &severity), 1u);
    EXPECT_EQ(TakeLines(),
              Lines{RegDiag(u"Read value from registry key SOFTWARE\\ZNK\\Tellixer\\Zone\\%s%d%n%x\\OutputEnable"
                            u" with zone name %s%d%n%x unsuccessfully")});
    EXPECT_EQ(enable, 9u);
}

TEST_F(FormatCharactersTest, PathsInLoggerDiagnosticsArePrintedLiterally) {
    StartWithFile();
    const std::u16string path = u"\\Tellixer\\%s%d%n%x\\..\\%n.log";
    EXPECT_FALSE(CreateLogFile(*ctx_, path.c_str()));
    const Lines lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u) << Show(lines);
    EXPECT_TRUE(lines[0].ends_with(u"][SampleCF.exe][" + TellixTest::Dec(GetCurrentThreadId()) +
                                   u"]Failed to create log file \\Tellixer\\%s%d%n%x\\..\\%n.log\n\n"))
        << Show(lines);
}

TEST_F(FormatCharactersTest, ExeTitleIsPrintedLiterallyInEveryOutput) {
    PlatformTest::SetModuleFileName(u"\\Program Files\\%s%d%n%x.exe");
    ResetExeFileTitle();
    SetGlobal(u"OutputType", 3);
    TakeLines();
    Start();
    const Lines startLines = TakeLines();
    // The registry diagnostics show the program's name, the header its title.
    EXPECT_EQ(startLines.front(), u"[14:03:27][%s%d%n%x.exe][" + TellixTest::Dec(GetCurrentThreadId()) +
                                      u"]TellixParentKey = SOFTWARE\\ZNK\\\n")
        << Show(startLines);
    EXPECT_NE(std::find(startLines.begin(), startLines.end(), u"[14:03:27][%s%d%n%x.exe]\r\n"), startLines.end())
        << Show(startLines);

    ASSERT_TRUE(Log(65, 3, 0, u".\\Dormivo", 12, u"plain"));
    EXPECT_EQ(TakeLines(), Lines{u"[A][E][%s%d%n%x][DefaultZ]Dormivo#12;plain\n"});
    EXPECT_EQ(FileText("Tellixer/%s%d%n%x.log"),
              u"\uFEFF[14:03:27][%s%d%n%x.exe]\r\n[A][E][%s%d%n%x][DefaultZ]Dormivo#12;plain\n");
}

}  // namespace
}  // namespace SecurityTest
