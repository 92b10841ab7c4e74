// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The real library, loaded with dlopen on a fresh device: the logger starts at load, creates
// its settings at the first load only, and closes its file at unload.
#include <algorithm>

#include "tests/tellix/TellixFixture.h"

namespace TellixTest {
namespace {

class LibraryTest : public LoggerTest {};

std::size_t IndexOf(const Lines& lines, const std::u16string& text) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

TEST_F(LibraryTest, FirstLoadCreatesSettingsAndLaterLoadsOnlyRead) {
    const std::u16string parent = RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\");
    const std::u16string taken =
        u"][65][DShow::PowerStateMonitor]Tellix SourcID 65 already registered with name DefaultZone\n";
    {
        TestSupport::DormivoLibrary library;
        library.Load();
        const Lines lines = TakeLines();
        ASSERT_GE(lines.size(), 8u) << Show(lines);
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6),
                  (Lines{parent, RegDiag(u"Succeed to set value of OutputType in registry key Tellixer\r\n"),
                         RegDiag(u"Succeed to set value of Severity in registry key Tellixer\r\n"),
                         RegDiag(u"Succeed to set value of FileMode in registry key Tellixer\r\n"),
                         RegDiag(u"Succeed to set value of TimeFormat in registry key Tellixer\r\n"),
                         RegDiag(u"Succeed to create subkey Zone of Tellixer\r\n")}))
            << Show(lines);
        // The attach step's registration of zone 65 is refused; its line then runs as DefaultZone.
        EXPECT_TRUE(lines[6].ends_with(taken)) << Show(lines);
        EXPECT_TRUE(lines[7].starts_with(u"[A][E][SampleCF][DefaultZ]Dormivo#")) << Show(lines);
        EXPECT_TRUE(library.Unload());
    }
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType"), 1u);
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer", u"Severity"), 3u);
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer", u"FileMode"), 0u);
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer", u"TimeFormat"), 0u);
    for (const char16_t* zone : {u"Tellix", u"Win32", u"DefaultZone"}) {
        EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\" + std::u16string(zone), u"OutputEnable"), 1u);
    }
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DShow::PowerStateMonitor"));
    EXPECT_FALSE(TestSupport::FileExists(HostPath("Tellixer")));
    TakeLines();

    // Second load, now with file output: only the parent-path line among the registry
    // diagnostics, nothing written to the registry, and a file that holds the header, the
    // attach line and the detach line once the library has gone.
    SetDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 3);
    PlatformTest::SetExeVersion(1, 0, 2, 15);
    TakeLines();
    PlatformTest::CountCalls(true);
    {
        TestSupport::DormivoLibrary library;
        library.Load();
        EXPECT_TRUE(library.Unload());
    }
    EXPECT_EQ(PlatformTest::CallCount("RegSetValueExW"), 0u);
    const Lines lines = TakeLines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::u16string& l) { return l.find(u"[SamplePlayer.exe]") != std::u16string::npos; }),
        1);
    EXPECT_EQ(IndexOf(lines, parent), 0u) << Show(lines);
    EXPECT_LT(IndexOf(lines, u"[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n"), lines.size()) << Show(lines);

    const std::u16string text = FileText();
    ASSERT_TRUE(text.starts_with(u"\uFEFF[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n"))
        << TestSupport::Narrow(text);
    const std::size_t attach = text.find(u"DLL_PROCESS_ATTACH");
    const std::size_t detach = text.find(u"DLL_PROCESS_DETACH");
    EXPECT_NE(attach, std::u16string::npos);
    EXPECT_NE(detach, std::u16string::npos);
    EXPECT_LT(attach, detach);
    EXPECT_TRUE(text.ends_with(u"\n")) << TestSupport::Narrow(text);
    // Every line the file got also went to the debugger, with the same text.
    for (const auto& l : lines) {
        if (l.starts_with(u"[A]")) {
            EXPECT_NE(text.find(l), std::u16string::npos) << TestSupport::Narrow(l);
        }
    }
}

}  // namespace
}  // namespace TellixTest
