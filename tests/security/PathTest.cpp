// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// No path built from outside text leaves the device root: device paths given to the file
// calls, the executable's title (which names the log file and a settings key) and zone names
// (which name registry keys). What is refused is refused with an error, and nothing appears
// outside the root.
#include <cstring>

#include "dormivo/DeviceRoot.h"
#include "dormivo/Files.h"
#include "dormivo/Kernel.h"
#include "tests/security/SecurityFixture.h"
#include "tests/tellix/TellixFixture.h"

namespace SecurityTest {
namespace {

using TestSupport::Narrow;

struct RefusedPath {
    const char16_t* Path;
    DWORD Error;
};

// Paths that climb out, name another file system, or use a drive or stream form.
constexpr RefusedPath kRefusedPaths[] = {
    {u"..\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\..\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\Tellixer\\..\\..\\..\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\a\\b\\..\\..\\..\\..\\..\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"/../outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\Tellixer/../../outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\\\server\\share\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"//server/share/outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\\\?\\C:\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"C:\\outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\x:outside.txt", ERROR_PATH_NOT_FOUND},
    {u"\\outside.txt:stream", ERROR_PATH_NOT_FOUND},
    {u"\\out\u0001side.txt", ERROR_INVALID_NAME},
    {u"\\out\xD800side.txt", ERROR_INVALID_NAME},
    {u"", ERROR_PATH_NOT_FOUND},
};

class DevicePathTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
    NestedRoot root_;
};

TEST_F(DevicePathTest, ClimbingAndForeignPathsAreRefusedByEveryFileCall) {
    for (const RefusedPath& c : kRefusedPaths) {
        SCOPED_TRACE(Narrow(c.Path));
        std::string mapped = "unchanged";
        EXPECT_EQ(DevicePathToHostPath(c.Path, mapped), c.Error);
        EXPECT_EQ(mapped, "unchanged");

        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.Path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.Error);
        SetLastError(0);
        EXPECT_FALSE(CreateDirectoryW(c.Path, nullptr));
        EXPECT_EQ(GetLastError(), c.Error);
        EXPECT_EQ(GetFileAttributesW(c.Path), INVALID_FILE_ATTRIBUTES);
        EXPECT_FALSE(DeleteFileW(c.Path));
        EXPECT_FALSE(RemoveDirectoryW(c.Path));
    }
    EXPECT_EQ(root_.OutsideDevice(), std::set<std::string>{}) << Show(root_.OutsideDevice());
    EXPECT_EQ(PlatformTest::OpenHandleCount(), 0u);
}

TEST_F(DevicePathTest, DotsThatStayInsideMapBelowTheRoot) {
    struct Case {
        const char16_t* Path;
        const char* Host;
    } const cases[] = {
        {u"\\Tellixer\\x.log", "/Tellixer/x.log"},
        {u"Tellixer/x.log", "/Tellixer/x.log"},
        {u"\\.\\Tellixer\\.\\x.log", "/Tellixer/x.log"},
        {u"\\...\\..x", "/.../..x"},
        {u"\\%s%d%n%x", "/%s%d%n%x"},
        {u"\\", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        std::string mapped;
        ASSERT_EQ(DevicePathToHostPath(c.Path, mapped), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(mapped, root_.Device() + c.Host);
    }
}

// The executable's title names the log file "\Tellixer\<title>.log" and the settings key
// "SOFTWARE\ZNK\Tellixer\<title>". A title that would leave the folder gets no file.
class ExeTitlePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformTest::Reset();
        PlatformTest::CaptureDebugOutput();
    }
    void TearDown() override {
        PlatformTest::StopDebugCapture();
        PlatformTest::Reset();
    }
    NestedRoot root_;
};

TEST_F(ExeTitlePathTest, TitlesThatWouldLeaveTheLogFolderGetNoFile) {
    struct Case {
        const char16_t* Exe;
        const char* LogFile;  // below Tellixer; null: refused
    } const cases[] = {
        {u"\\Windows\\..\\..\\..\\..\\Evil.exe", "Evil.log"},
        {u"\\Windows\\..exe", "..log"},
        {u"\\Windows\\...exe", "...log"},
        {u"\\Windows\\%s%d%n%x.exe", "%s%d%n%x.log"},
        {u"\\Windows\\../Evil.exe", nullptr},
        {u"\\Windows\\a/../../../../../Evil.exe", nullptr},
        {u"\\Windows\\../../.exe", nullptr},
        {u"\\Windows\\C:Evil.exe", nullptr},
        {u"\\Windows\\Ev:il.exe", nullptr},
    };
    // File output on, in the layout a first start leaves.
    SetDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 3);
    SetDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DefaultZone", u"OutputEnable", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Exe));
        PlatformTest::SetModuleFileName(c.Exe);
        PlatformTest::TakeDebugLines();
        {
            TestSupport::DormivoLibrary library;
            library.Load();
            EXPECT_TRUE(library.Unload());
        }
        const std::vector<std::u16string> lines = PlatformTest::TakeDebugLines();
        std::string text;
        for (const auto& l : lines) text += Narrow(l);
        const std::set<std::string> logs = TreeOf(root_.HostPath("Tellixer"));
        if (c.LogFile != nullptr) {
            EXPECT_EQ(logs, std::set<std::string>{c.LogFile}) << Show(logs);
        } else {
            EXPECT_EQ(logs, std::set<std::string>{}) << Show(logs);
            // Refused with a diagnostic naming the file, not silently.
            EXPECT_NE(text.find("Create the log file \\Tellixer\\"), std::string::npos) << text;
        }
        std::filesystem::remove_all(root_.HostPath("Tellixer"));
    }
    EXPECT_EQ(root_.OutsideDevice(), std::set<std::string>{}) << Show(root_.OutsideDevice());
    // Nothing but the registry and (removed) log folder in the device root itself.
    for (const std::string& p : TreeOf(root_.Device())) {
        EXPECT_EQ(p.rfind("registry.db", 0), 0u) << p;
    }
}

// Zone names become registry keys below "SOFTWARE\ZNK\Tellixer\Zone", never files, and a
// name that looks like a climbing path stays a name below that key.
class ZoneNamePathTest : public TellixTest::LoggerTest {};

TEST_F(ZoneNamePathTest, ZoneNamesStayBelowTheZoneKey) {
    SetGlobal(u"OutputType", 3);
    Start();
    const std::vector<std::u16string> before = AllKeys();
    const std::set<std::string> filesBefore = TreeOf(root_->Path());
    const char16_t* const names[] = {
        u"..\\..\\Escaped",     u"..",        u"a/../../Escaped", u"C:\\Escaped",
        u"\\\\server\\Escaped", u"\\Escaped", u"%s%d%n%x\\..",    u"Zone\\..\\..\\..\\Escaped",
    };
    DWORD id = 10;
    for (const char16_t* name : names) {
        SCOPED_TRACE(Narrow(name));
        const BOOL registered = ctx_->RegisterZone(id, name, u".\\Sample", 1);
        const std::vector<std::u16string> lines = TakeLines();
        if (!registered) {
            // A refusal says so on the debugger output.
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(u"unsuccessfully"), std::u16string::npos) << TellixTest::Show(lines);
        }
        ++id;
    }
    for (const std::u16string& key : NewKeys(before, AllKeys())) {
        EXPECT_TRUE(StartsWithNoCase(key, u"SOFTWARE\\ZNK\\Tellixer\\Zone\\")) << Narrow(key);
    }
    for (const char16_t* outside :
         {u"Escaped", u"SOFTWARE\\Escaped", u"SOFTWARE\\ZNK\\Escaped", u"SOFTWARE\\ZNK\\Tellixer\\Escaped"}) {
        EXPECT_FALSE(KeyExists(outside)) << Narrow(outside);
    }
    // The log file is the only file the logger has: no file per zone.
    std::set<std::string> filesAfter = TreeOf(root_->Path());
    for (const auto& f : filesBefore) filesAfter.erase(f);
    for (const auto& f : filesAfter) EXPECT_EQ(f.rfind("registry.db", 0), 0u) << f;
}

}  // namespace
}  // namespace SecurityTest
