// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device root is the user's own: it comes from the settings or not at all (never a shared
// folder), and a root, registry or log folder that someone else could change is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestControl.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

// Sets (or, for nullopt, unsets) an environment variable for a scope.
class EnvScope {
  public:
    EnvScope(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvScope() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class DeviceRootTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
    TestSupport::TempDeviceRoot scratch_;
};

// Where the root comes from, with no root given to the process: "@" stands for the scratch
// folder; nullopt for an unset variable. An empty expected root means no root at all.
struct SettingsCase {
    const char* Name;
    std::optional<std::string> DormivoRoot, StateHome, Home;
    std::string Expected;
};

TEST_F(DeviceRootTest, ComesFromTheSettingsOrNotAtAll) {
    const std::vector<SettingsCase> cases = {
        {"DormivoRootFirst", "@/given", "@/state", "@/home", "@/given"},
        {"StateHomeBeforeHome", std::nullopt, "@/state", "@/home", "@/state/dormivo"},
        {"RelativeStateHomeIgnored", std::nullopt, "state", "@/home", "@/home/.local/state/dormivo"},
        {"HomeAlone", std::nullopt, std::nullopt, "@/home", "@/home/.local/state/dormivo"},
        {"NothingSet", std::nullopt, std::nullopt, std::nullopt, ""},
        {"EmptyHome", std::nullopt, "", "", ""},
        {"RelativeHome", std::nullopt, std::nullopt, "home", ""},
    };
    const auto at = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v || v->rfind("@", 0) != 0) return v;
        return scratch_.Path() + v->substr(1);
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        PlatformTest::SetDeviceRoot("");
        EnvScope root("DORMIVO_ROOT", at(c.DormivoRoot));
        EnvScope state("XDG_STATE_HOME", at(c.StateHome));
        EnvScope home("HOME", at(c.Home));
        const std::string expected = c.Expected.empty() ? "" : *at(c.Expected);
        EXPECT_EQ(GetDeviceRootPath(), expected);
        std::string host;
        if (expected.empty()) {
            // A clear error naming what to set, and no file anywhere.
            const std::string why = GetDeviceRootRefusal();
            EXPECT_NE(why.find("DORMIVO_ROOT"), std::string::npos) << why;
            EXPECT_NE(why.find("HOME"), std::string::npos) << why;
            EXPECT_EQ(DevicePathToHostPath(u"\\Tellixer\\x.log", host), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            HKEY key = nullptr;
            EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, 0, &key), ERROR_SUCCESS);
        } else {
            EXPECT_EQ(GetDeviceRootRefusal(), "");
            EXPECT_EQ(ModeOf(expected), 0700u);
            ASSERT_EQ(DevicePathToHostPath(u"\\Tellixer\\x.log", host), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(host, expected + "/Tellixer/x.log");
        }
    }
}

// A root that someone else could change, and what the refusal says.
struct TrustCase {
    const char* Name;
    const char* Path;  // under the root; "" for the root itself
    bool Folder;
    mode_t Mode;
    const char* Says;  // "" when the root is accepted
};

TEST_F(DeviceRootTest, RefusesWhatOthersCouldChange) {
    const std::vector<TrustCase> cases = {
        {"OwnRoot", "", true, 0700, ""},
        {"ReadableRoot", "", true, 0755, ""},
        {"OthersWriteRoot", "", true, 0777, "the device root @ may be written by others (mode 0777)"},
        {"GroupWritesRoot", "", true, 0770, "the device root @ may be written by its group (mode 0770)"},
        {"StickyShared", "", true, 01777, "may be written by others (mode 1777)"},
        {"OthersWriteRegistry", "registry.db", false, 0646, "the registry @/registry.db may be written by others"},
        {"ReadableRegistry", "registry.db", false, 0644, ""},
        {"GroupWritesLogFolder", "Tellixer", true, 0770, "the log folder @/Tellixer may be written by its group"},
    };
    int n = 0;
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string root = scratch_.Path() + "/root" + std::to_string(n++);
        std::filesystem::create_directories(root);
        ::chmod(root.c_str(), 0700);
        const std::string path = c.Path[0] == 0 ? root : root + "/" + c.Path;
        if (c.Path[0] != 0) {
            if (c.Folder) {
                std::filesystem::create_directory(path);
            } else {
                std::ofstream(path) << "";
            }
        }
        ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
        PlatformTest::CaptureDebugOutput();
        PlatformTest::SetDeviceRoot(root);
        std::string says = c.Says;
        if (const auto at = says.find('@'); at != std::string::npos) says.replace(at, 1, root);
        const std::string got = GetDeviceRootPath();
        GetDeviceRootPath();
        const std::vector<std::u16string> lines = PlatformTest::TakeDebugLines();
        PlatformTest::StopDebugCapture();
        if (says.empty()) {
            EXPECT_EQ(got, root);
            EXPECT_EQ(GetDeviceRootRefusal(), "");
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(got, "");
        const std::string why = GetDeviceRootRefusal();
        EXPECT_NE(why.find(says), std::string::npos) << why;
        EXPECT_NE(why.find("refused"), std::string::npos) << why;
        // Said once on the debug output, however often the root is asked for.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(u"refused"), std::u16string::npos);
        // Nothing is opened or created in it.
        HKEY key = nullptr;
        EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, 0, &key), ERROR_SUCCESS);
        std::string host;
        EXPECT_EQ(DevicePathToHostPath(u"\\x.txt", host), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        if (std::string(c.Path) != "registry.db") {
            EXPECT_FALSE(std::filesystem::exists(root + "/registry.db"));
        }
    }
}

TEST_F(DeviceRootTest, RefusesARootOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string root = scratch_.Path() + "/theirs";
    std::filesystem::create_directories(root);
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    PlatformTest::SetDeviceRoot(root);
    EXPECT_EQ(GetDeviceRootPath(), "");
    const std::string why = GetDeviceRootRefusal();
    EXPECT_NE(why.find("the device root " + root + " belongs to user 65534, not to you (user 0)"), std::string::npos)
        << why;
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, 0, &key), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(root + "/registry.db"));
}

}  // namespace
