// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger's registry settings: first and later loads, conversions, zone keys, and the
// failures of key creation.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/tellix/TellixFixture.h"

namespace TellixTest {
namespace {

constexpr char16_t kSettings[] = u"SOFTWARE\\ZNK\\Tellixer";
constexpr char16_t kZone[] = u"SOFTWARE\\ZNK\\Tellixer\\Zone";

std::vector<std::u16string> Sorted(std::vector<std::u16string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class SettingsTest : public LoggerTest {};

TEST_F(SettingsTest, FirstLoadCreatesTheLayoutAndSecondLoadOnlyReads) {
    Start();
    EXPECT_EQ(TakeLines(), (Lines{
                               RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\"),
                               RegDiag(u"Succeed to set value of OutputType in registry key Tellixer\r\n"),
                               RegDiag(u"Succeed to set value of Severity in registry key Tellixer\r\n"),
                               RegDiag(u"Succeed to set value of FileMode in registry key Tellixer\r\n"),
                               RegDiag(u"Succeed to set value of TimeFormat in registry key Tellixer\r\n"),
                               RegDiag(u"Succeed to create subkey Zone of Tellixer\r\n"),
                           }));
    EXPECT_EQ(Sorted(ValueNames(kSettings)),
              (std::vector<std::u16string>{u"FileMode", u"OutputType", u"Severity", u"TimeFormat"}));
    EXPECT_EQ(ReadDword(kSettings, u"OutputType"), 1u);
    EXPECT_EQ(ReadDword(kSettings, u"Severity"), 3u);
    EXPECT_EQ(ReadDword(kSettings, u"FileMode"), 0u);
    EXPECT_EQ(ReadDword(kSettings, u"TimeFormat"), 0u);
    EXPECT_EQ(SubKeys(kSettings), (std::vector<std::u16string>{u"Zone"}));
    EXPECT_EQ(Sorted(SubKeys(kZone)), (std::vector<std::u16string>{u"DefaultZone", u"Tellix", u"Win32"}));
    for (const char16_t* zone : {u"Tellix", u"Win32", u"DefaultZone"}) {
        const std::u16string key = std::u16string(kZone) + u"\\" + zone;
        EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"OutputEnable"})) << TestSupport::Narrow(zone);
        EXPECT_EQ(ReadDword(key, u"OutputEnable"), 1u);
    }
    for (DWORD id : {1u, 2u, 65u}) {
        EXPECT_EQ(ctx_->m_bZoneRegistered[id].load(), 1u);
        EXPECT_EQ(ctx_->m_ZoneSettings[id].OutputEnable, 1u);
        EXPECT_EQ(ctx_->m_ZoneSettings[id].Severity, 3u);
    }

    NewContext();
    PlatformTest::CountCalls(true);
    Start();
    EXPECT_EQ(TakeLines(), (Lines{RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\")}));
    EXPECT_EQ(PlatformTest::CallCount("RegSetValueExW"), 0u);
    EXPECT_EQ(ctx_->m_bZoneRegistered[65].load(), 1u);
}

TEST_F(SettingsTest, PerProgramKeyOverridesOnlyTheValuesItHolds) {
    SetGlobal(u"OutputType", 1);
    SetGlobal(u"Severity", 3);
    SetGlobal(u"FileMode", 7);
    SetGlobal(u"TimeFormat", 9);
    SetDword(std::u16string(kSettings) + u"\\SampleCF", u"Severity", 1);
    SetDword(std::u16string(kZone) + u"\\Win32", u"OutputEnable", 1);
    SetDword(std::u16string(kZone) + u"\\Win32", u"Severity", 4);
    Start();
    EXPECT_EQ(ctx_->m_GlobalSetting.OutputType, 1u);
    EXPECT_EQ(ctx_->m_GlobalSetting.Severity, 1u);
    EXPECT_EQ(ctx_->m_GlobalSetting.FileMode, 7u);
    EXPECT_EQ(ctx_->m_GlobalSetting.TimeFormat, 9u);
    EXPECT_EQ(ctx_->m_ZoneSettings[1].Severity, 1u);  // no Severity of its own
    EXPECT_EQ(ctx_->m_ZoneSettings[65].Severity, 1u);
    EXPECT_EQ(ctx_->m_ZoneSettings[2].Severity, 4u);  // its own
}

// A value counts only as a REG_DWORD of 4 bytes; a wider value keeps its low bits.
TEST_F(SettingsTest, ReadGlobalSettingConvertsOrIgnoresEachValue) {
    const std::u16string key = std::u16string(kSettings) + u"\\Probe";
    struct Case {
        const char* What;
        const char16_t* Name;
        DWORD Type;
        std::vector<BYTE> Data;
        GlobalSetting Expected;  // starting from {11, 12, 13, 14}
    };
    const GlobalSetting start{11, 12, 13, 14};
    const Case cases[] = {
        {"text", u"OutputType", REG_SZ, {'3', 0, 0, 0}, start},
        {"8 bytes", u"OutputType", REG_BINARY, {2, 0, 0, 0, 0, 0, 0, 0}, start},
        {"binary of 4", u"OutputType", REG_BINARY, {2, 0, 0, 0}, start},
        {"qword", u"OutputType", REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}, start},
        {"OutputType wide", u"OutputType", REG_DWORD, {0x02, 0x00, 0x03, 0x00}, {11, 12, 2, 14}},
        {"Severity wide", u"Severity", REG_DWORD, {0x01, 0x00, 0x01, 0x00}, {11, 1, 13, 14}},
        {"FileMode wide", u"FileMode", REG_DWORD, {0x00, 0x00, 0x01, 0x00}, {0, 12, 13, 14}},
        {"TimeFormat 0x1FF", u"TimeFormat", REG_DWORD, {0xFF, 0x01, 0x00, 0x00}, {11, 12, 13, 0xFF}},
    };
    for (const Case& c : cases) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr), 0);
        RegDeleteValueW(h, u"OutputType");
        RegDeleteValueW(h, u"Severity");
        RegDeleteValueW(h, u"FileMode");
        RegDeleteValueW(h, u"TimeFormat");
        ASSERT_EQ(RegSetValueExW(h, c.Name, 0, c.Type, c.Data.data(), static_cast<DWORD>(c.Data.size())), 0) << c.What;
        RegCloseKey(h);
        GlobalSetting gs = start;
        ReadGlobalSetting(key.c_str(), &gs);
        EXPECT_EQ(gs.FileMode, c.Expected.FileMode) << c.What;
        EXPECT_EQ(gs.Severity, c.Expected.Severity) << c.What;
        EXPECT_EQ(gs.OutputType, c.Expected.OutputType) << c.What;
        EXPECT_EQ(gs.TimeFormat, c.Expected.TimeFormat) << c.What;
    }
    GlobalSetting gs = start;
    ReadGlobalSetting(u"SOFTWARE\\ZNK\\NoSuchKey", &gs);
    EXPECT_EQ(gs.OutputType, 13u);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(SettingsTest, ZoneKeysDecideEnableThreadIdsAndThreshold) {
    Start();
    SetDword(std::u16string(kZone) + u"\\Loud", u"OutputEnable", 3);
    SetDword(std::u16string(kZone) + u"\\Loud", u"Severity", 0);
    SetDword(std::u16string(kZone) + u"\\Quiet", u"OutputEnable", 0);
    SetDword(std::u16string(kZone) + u"\\Wide", u"OutputEnable", 0x80000001u);
    SetDword(std::u16string(kZone) + u"\\Wide", u"Severity", 0x10002u);
    TakeLines();
    PlatformTest::CountCalls(true);
    EXPECT_TRUE(RegisterZone(10, u"Loud", u".\\Test", 1));
    EXPECT_TRUE(RegisterZone(11, u"Quiet", u".\\Test", 2));
    EXPECT_TRUE(RegisterZone(12, u"Wide", u".\\Test", 3));
    EXPECT_EQ(PlatformTest::CallCount("RegSetValueExW"), 0u);  // existing keys stay as they are
    EXPECT_TRUE(TakeLines().empty());

    EXPECT_EQ(ctx_->m_ZoneSettings[10].OutputEnable, 3u);
    EXPECT_TRUE(IsZoneEnabled(10, 0));
    EXPECT_EQ(ctx_->m_bZoneRegistered[11].load(), 1u);
    EXPECT_FALSE(IsZoneEnabled(11, 4));
    EXPECT_EQ(ReadDword(std::u16string(kZone) + u"\\Quiet", u"OutputEnable"), 0u);
    EXPECT_EQ(ctx_->m_ZoneSettings[12].OutputEnable, 0x80000001u);  // all 32 bits
    EXPECT_EQ(ctx_->m_ZoneSettings[12].Severity, 2u);               // low 16 bits
}

TEST_F(SettingsTest, ZoneKeyWithoutReadableOutputEnableIsRefused) {
    Start();
    const std::u16string key = std::u16string(kZone) + u"\\Broken";
    const char16_t text[] = u"1";  // text where a DWORD belongs, terminator counted
    SetValue(key, u"OutputEnable", REG_SZ, text, sizeof text);
    TakeLines();
    EXPECT_FALSE(RegisterZone(20, u"Broken", u".\\Test", 42));
    EXPECT_EQ(TakeLines(),
              (Lines{RegDiag(u"Read value from registry key SOFTWARE\\ZNK\\Tellixer\\Zone\\Broken\\OutputEnable with "
                             u"zone name Broken unsuccessfully"),
                     u"[.\\Test#42][20][Broken]Read zone setting unsuccessfully\n"}));
    EXPECT_EQ(ctx_->m_bZoneRegistered[20].load(), 0u);
    EXPECT_EQ(ctx_->m_ZoneSettings[20].Name[0], 0);
    EXPECT_FALSE(IsZoneEnabled(20, 4));
}

// A name whose key path "SOFTWARE\ZNK\Tellixer\Zone\<name>" exceeds 259 characters is refused
// before anything is created; the longest that fits is accepted.
TEST_F(SettingsTest, ZoneNameTooLongForItsKeyPathIsRefusedCleanly) {
    Start();
    TakeLines();
    const std::size_t room = 259 - std::u16string(kZone).size() - 1;
    const std::u16string fits(room, u'a');
    const std::u16string tooLong(room + 1, u'b');
    EXPECT_FALSE(RegisterZone(30, tooLong.c_str(), u"T", 1));
    EXPECT_EQ(TakeLines(), (Lines{u"[T#1][30][" + tooLong + u"]Create zone setting unsuccessfully\n"}));
    EXPECT_FALSE(KeyExists(std::u16string(kZone) + u"\\" + tooLong));
    EXPECT_FALSE(KeyExists(std::u16string(kZone) + u"\\" + tooLong.substr(0, room)));

    EXPECT_TRUE(RegisterZone(31, fits.c_str(), u"T", 2)) << Show(TakeLines());
    EXPECT_EQ(ReadDword(std::u16string(kZone) + u"\\" + fits, u"OutputEnable"), 1u);
    EXPECT_EQ(std::u16string(ctx_->m_ZoneSettings[31].Name), fits.substr(0, 31));
}

TEST_F(SettingsTest, MissingParentKeyFailsStartUp) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, 0, &h), 0);
    ASSERT_EQ(RegDeleteKeyW(h, u"ZNK"), 0);
    RegCloseKey(h);
    PlatformTest::SetTickCount(1000);
    EXPECT_EQ(StartLogger(*ctx_), 0u);
    const Lines lines = TakeLines();
    ASSERT_EQ(lines.size(), 3u) << Show(lines);
    EXPECT_EQ(lines[0], RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\"));
    EXPECT_EQ(lines[1], RegDiag(u"Open registry key SOFTWARE\\ZNK\\ unsuccessfully, Last Error = 0x" +
                                Hex8(ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(lines[2], u"[00:00:01:000][SampleCF.exe][" + Dec(GetCurrentThreadId()) +
                            u"]Create global setting in registry unsuccessfully\n");
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\ZNK"));
    EXPECT_EQ(ctx_->m_bInitialized, 0u);
}

// A zone key without "OutputEnable": while another program is writing (its write, here the
// value itself, not committed yet) the load waits and registers the zone as that program
// made it; a key that nobody is writing (made by hand) is refused at once, without a wait.
TEST_F(SettingsTest, ZoneKeyBeingMadeByAnotherProgramIsSeenWhole) {
    Start();
    const std::u16string tellixZone = std::u16string(kZone) + u"\\Tellix";
    for (const bool madeMeanwhile : {true, false}) {
        SCOPED_TRACE(madeMeanwhile ? "made meanwhile" : "made by hand");
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, tellixZone.c_str(), 0, 0, &h), 0);
        ASSERT_EQ(RegDeleteValueW(h, u"OutputEnable"), 0);
        RegCloseKey(h);
        NewContext();
        TakeLines();
        pid_t maker = -1;
        if (madeMeanwhile) {
            // Another process writes the value in a batch that it keeps open for a while.
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            // Through the cross build's emulator where there is one.
            std::vector<std::string> command =
                TestSupport::ProgramCommand({TestSupport::BinPath("dormivo_test_regwrite"),
                                             "SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix", "OutputEnable", "3", "300"});
            std::vector<char*> argv;
            for (std::string& word : command) argv.push_back(word.data());
            argv.push_back(nullptr);
            ASSERT_EQ(posix_spawnp(&maker, argv[0], &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[1]);
            char held[5] = {};
            ASSERT_EQ(::read(out[0], held, 5), 5) << "the writer did not hold its write";
            ::close(out[0]);
        }
        PlatformTest::CountCalls(true);
        const DWORD started = StartLogger(*ctx_);
        const unsigned looks = PlatformTest::CallCount("RegQueryValueExW");
        PlatformTest::CountCalls(false);
        if (maker > 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(maker, &status, 0), maker);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const Lines lines = TakeLines();
        EXPECT_EQ(started, madeMeanwhile ? 1u : 0u) << Show(lines);
        EXPECT_EQ(ctx_->m_bZoneRegistered[1].load(), madeMeanwhile ? 1u : 0u);
        if (madeMeanwhile) {
            EXPECT_EQ(ctx_->m_ZoneSettings[1].OutputEnable, 3u);
        } else {
            // The settings' reads and one look at the zone key; a wait would look again and again.
            EXPECT_LT(looks, 16u);
            ASSERT_GE(lines.size(), 2u) << Show(lines);
            EXPECT_EQ(lines[1],
                      RegDiag(u"Read value from registry key SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix\\OutputEnable "
                              u"with zone name Tellix unsuccessfully"));
        }
    }
}

// A settings key without "Zone" (made by hand before the first load, as the README's
// logger section shows, or left by a load that could not make "Zone"): the next load makes
// "Zone" and its zones, and changes nothing else of the key.
TEST_F(SettingsTest, SettingsKeyWithoutZoneKeyGetsItAndKeepsItsValues) {
    struct Case {
        const char* What;
        bool HandMade;  // only "OutputType" 3, written before the library ever ran
    };
    for (const Case& c : {Case{"hand-made", true}, Case{"Zone removed", false}}) {
        SCOPED_TRACE(c.What);
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        if (c.HandMade) {
            SetDword(kSettings, u"OutputType", 3);
        } else {
            Start();
            HKEY h = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, 0, &h), 0);
            ASSERT_EQ(RegDeleteKeyW(h, u"Zone"), 0);
            RegCloseKey(h);
            SetDword(kSettings, u"Severity", 2);
        }
        const std::vector<std::u16string> values = Sorted(ValueNames(kSettings));
        NewContext();
        TakeLines();
        PlatformTest::CountCalls(true);
        EXPECT_EQ(StartLogger(*ctx_), 1u);
        Lines lines = TakeLines();
        // With file output on, the header line follows on the debugger output too.
        if (c.HandMade) {
            ASSERT_EQ(lines.size(), 3u) << Show(lines);
            EXPECT_EQ(lines.back(), u"[14:03:27][SampleCF.exe]\r\n");
            lines.pop_back();
        }
        EXPECT_EQ(lines, (Lines{RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\"),
                                RegDiag(u"Succeed to create subkey Zone of Tellixer\r\n")}));
        EXPECT_EQ(Sorted(ValueNames(kSettings)), values) << "a value was added or removed";
        EXPECT_EQ(ReadDword(kSettings, c.HandMade ? u"OutputType" : u"Severity"), c.HandMade ? 3u : 2u);
        EXPECT_EQ(Sorted(SubKeys(kZone)), (std::vector<std::u16string>{u"DefaultZone", u"Tellix", u"Win32"}));
        for (DWORD id : {1u, 2u, 65u}) EXPECT_EQ(ctx_->m_bZoneRegistered[id].load(), 1u);
        // The three zone keys are new and get their "OutputEnable"; nothing else is written.
        EXPECT_EQ(PlatformTest::CallCount("RegSetValueExW"), 3u);
        PlatformTest::CountCalls(false);
        NewContext();
    }
}

// A first load whose write batch cannot be committed made nothing: its lines say that the
// values were not set (never that they were), and start-up fails as when they cannot be
// written; the next load makes them.
TEST_F(SettingsTest, FirstLoadWhoseBatchIsRolledBackSaysSo) {
    const std::u16string cantWrite = u"Last Error = 0x000003F5";
    struct Case {
        const char* What;
        // Which close of a batch fails: the settings key's batch is the first; the zone keys'
        // batch closes fifth, after the batch of each of the three new zone keys inside it.
        unsigned Nth;
        Lines Registry;  // the registry diagnostics, in order
        std::u16string Failure;
    };
    const Case cases[] = {
        {"settings batch",
         1,
         {RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\"),
          RegDiag(u"Set value of OutputType in registry key Tellixer unsuccessfully, " + cantWrite),
          RegDiag(u"Set value of Severity in registry key Tellixer unsuccessfully, " + cantWrite),
          RegDiag(u"Set value of FileMode in registry key Tellixer unsuccessfully, " + cantWrite),
          RegDiag(u"Set value of TimeFormat in registry key Tellixer unsuccessfully, " + cantWrite),
          RegDiag(u"Failed to create subkey Zone of Tellixer, " + cantWrite + u"\r\n")},
         u"Create global setting in registry unsuccessfully"},
        {"zone batch",
         5,
         {RegDiag(u"TellixParentKey = SOFTWARE\\ZNK\\"),
          RegDiag(u"Succeed to set value of OutputType in registry key Tellixer\r\n"),
          RegDiag(u"Succeed to set value of Severity in registry key Tellixer\r\n"),
          RegDiag(u"Succeed to set value of FileMode in registry key Tellixer\r\n"),
          RegDiag(u"Succeed to set value of TimeFormat in registry key Tellixer\r\n"),
          RegDiag(u"Succeed to create subkey Zone of Tellixer\r\n")},
         u"Create zone setting for Tellix unsuccessfully\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        NewContext();
        TakeLines();
        PlatformTest::FailCall("RegEndWriteBatch", ERROR_CANTWRITE, PlatformTest::FaultMode::Nth, c.Nth);
        EXPECT_EQ(StartLogger(*ctx_), 0u);
        PlatformTest::ClearFaults();
        Lines lines = TakeLines();
        ASSERT_EQ(lines.size(), c.Registry.size() + 1) << Show(lines);
        EXPECT_NE(lines.back().find(u"]" + c.Failure + u"\n"), std::u16string::npos) << Show(lines);
        lines.pop_back();
        EXPECT_EQ(lines, c.Registry);
        if (c.Nth == 1) {
            EXPECT_FALSE(KeyExists(kSettings)) << "the settings key outlived its rollback";
        } else {
            EXPECT_EQ(ReadDword(kSettings, u"OutputType"), 1u);
            EXPECT_EQ(SubKeys(kZone), std::vector<std::u16string>{}) << "a zone key outlived its rollback";
        }

        NewContext();
        EXPECT_EQ(StartLogger(*ctx_), 1u) << Show(TakeLines());
        EXPECT_EQ(Sorted(SubKeys(kZone)), (std::vector<std::u16string>{u"DefaultZone", u"Tellix", u"Win32"}));
    }
}

// Each failure of a registry call at first load, with its diagnostic and the start-up result.
TEST_F(SettingsTest, RegistryFailuresAtFirstLoadAreReported) {
    struct Case {
        const char* Call;
        unsigned Nth;
        DWORD Error;
        std::u16string Diag;     // the registry diagnostic the failure writes
        std::u16string Missing;  // a value or key left out, relative to SOFTWARE\ZNK\Tellixer
    };
    const Case cases[] = {
        {"RegCreateKeyExW", 1, ERROR_ACCESS_DENIED,
         RegDiag(u"Create registry key Tellixer unsuccessfully, Last Error = 0x00000005"), u""},
        {"RegSetValueExW", 2, ERROR_CANTWRITE,
         RegDiag(u"Set value of Severity in registry key Tellixer unsuccessfully, Last Error = 0x000003F5"),
         u"Severity"},
        {"RegCreateKeyExW", 2, ERROR_DISK_FULL,
         RegDiag(u"Failed to create subkey Zone of Tellixer, Last Error = 0x00000070\r\n"), u"Zone"},
        {"RegCreateKeyExW", 3, ERROR_DISK_FULL,
         RegDiag(u"Failed to create subkey Tellix of SOFTWARE\\ZNK\\Tellixer\\Zone, Last Error = 0x00000070\r\n"),
         u"Zone\\Tellix"},
        {"RegSetValueExW", 5, ERROR_CANTWRITE,
         RegDiag(u"Failed to set value of OutputEnable in registry key SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix, Last "
                 u"Error = 0x000003F5\r\n"),
         u"Zone\\Tellix\\OutputEnable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Call) + " #" + std::to_string(c.Nth));
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();  // a fresh device for each case
        NewContext();
        TakeLines();
        PlatformTest::FailCall(c.Call, c.Error, PlatformTest::FaultMode::Nth, c.Nth);
        EXPECT_EQ(StartLogger(*ctx_), 0u);
        PlatformTest::ClearFaults();
        const Lines lines = TakeLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.Diag), lines.end()) << Show(lines);
        // Start-up ends with its own failure line.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().find(u"unsuccessfully") != std::u16string::npos) << Show(lines);
        if (c.Missing == u"Severity") {
            EXPECT_FALSE(ReadDword(kSettings, u"Severity").has_value());
            EXPECT_EQ(ReadDword(kSettings, u"FileMode"), 0u);  // the later writes went on
            EXPECT_EQ(ReadDword(kSettings, u"TimeFormat"), 0u);
            EXPECT_TRUE(KeyExists(kZone));
            // The next load writes nothing and falls back to the default threshold.
            NewContext();
            Start();
            EXPECT_EQ(ctx_->m_GlobalSetting.Severity, 3u);
        } else if (c.Missing == u"Zone\\Tellix\\OutputEnable") {
            EXPECT_TRUE(KeyExists(std::u16string(kZone) + u"\\Tellix"));
            EXPECT_FALSE(ReadDword(std::u16string(kZone) + u"\\Tellix", u"OutputEnable").has_value());
        } else if (!c.Missing.empty()) {
            EXPECT_FALSE(KeyExists(std::u16string(kSettings) + u"\\" + c.Missing));
        } else {
            EXPECT_FALSE(KeyExists(kSettings));
        }
    }
}

}  // namespace
}  // namespace TellixTest
