// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Module loader: loading from the device's \Windows folder, entries, unloading, file names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/Loader.h"
#include "tests/support/TestSupport.h"

namespace {

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformTest::Reset();
        std::filesystem::create_directories(root_.HostPath("Windows"));
        modulePath_ = root_.HostPath("Windows/io_fixture.dll");
        std::filesystem::copy_file(TestSupport::BinPath("libtest_io_module.so"), modulePath_);
    }
    void TearDown() override { PlatformTest::Reset(); }

    bool ModuleMapped() const {
        void* still = ::dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still != nullptr) ::dlclose(still);
        return still != nullptr;
    }

    TestSupport::TempDeviceRoot root_;
    std::string modulePath_;
};

TEST_F(LoaderTest, BareNameLoadsFromWindowsFolderAndFreeLibraryUnloads) {
    for (const WCHAR* name : {u"io_fixture.dll", u"\\Windows\\io_fixture.dll"}) {
        const std::size_t handles = PlatformTest::OpenHandleCount();
        const HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr) << TestSupport::Narrow(name);
        EXPECT_TRUE(ModuleMapped());
        const auto answer = reinterpret_cast<int (*)()>(GetProcAddressW(module, u"IoFixtureAnswer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(FreeLibrary(module), TRUE);
        EXPECT_FALSE(ModuleMapped()) << "FreeLibrary left the module loaded";
        EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
        EXPECT_EQ(FreeLibrary(module), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(LoaderTest, MissesAreReportedWithTheirCodes) {
    std::ofstream(root_.HostPath("Windows/garbage.dll")) << "not a module";
    const struct {
        const WCHAR* Name;
        DWORD Error;
    } loads[] = {
        {u"nembo_mp4_decoder.dll", ERROR_MOD_NOT_FOUND},
        {u"garbage.dll", ERROR_MOD_NOT_FOUND},
        {u"..\\io_fixture.dll", ERROR_MOD_NOT_FOUND},
        {u"\\Windows\\..\\..\\io_fixture.dll", ERROR_MOD_NOT_FOUND},
        {u"C:\\Windows\\io_fixture.dll", ERROR_MOD_NOT_FOUND},
        {u"", ERROR_INVALID_PARAMETER},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : loads) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.Name), nullptr);
        EXPECT_EQ(GetLastError(), c.Error) << (c.Name ? TestSupport::Narrow(c.Name) : "null");
    }

    const HMODULE module = LoadLibraryW(u"io_fixture.dll");
    ASSERT_NE(module, nullptr);
    // "malloc" is reachable through the module's dependencies, but it is not its entry.
    for (const WCHAR* entry : {u"KeepUnattendedModeMoreTime", u"malloc", u""}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddressW(module, entry), nullptr) << TestSupport::Narrow(entry);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    EXPECT_EQ(GetProcAddressW(reinterpret_cast<HMODULE>(0x12345), u"IoFixtureAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LoaderTest, InjectedFaultsFailEachCall) {
    PlatformTest::FailCall("LoadLibraryW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LoadLibraryW(u"io_fixture.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ModuleMapped());

    const HMODULE module = LoadLibraryW(u"io_fixture.dll");
    ASSERT_NE(module, nullptr);
    PlatformTest::FailCall("GetProcAddressW", ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddressW(module, u"IoFixtureAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    PlatformTest::FailCall("FreeLibrary", ERROR_BUSY);
    EXPECT_EQ(FreeLibrary(module), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    EXPECT_TRUE(ModuleMapped()) << "a failed FreeLibrary keeps the module";
    EXPECT_EQ(FreeLibrary(module), TRUE);
    EXPECT_FALSE(ModuleMapped());

    PlatformTest::FailCall("GetModuleFileNameW", ERROR_FILE_NOT_FOUND);
    WCHAR path[260] = {u'x'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 260), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(LoaderTest, ExecutableNameIsItsPathInTheDeviceForm) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::u16string expected = TestSupport::Widen(exe);
    for (char16_t& c : expected) {
        if (c == u'/') c = u'\\';
    }
    WCHAR path[4096];
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 4096), expected.size());
    EXPECT_EQ(std::u16string(path), expected);

    PlatformTest::SetModuleFileName(u"\\Program Files\\Sample\\SamplePlayer.exe");
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 4096), 38u);
    EXPECT_EQ(std::u16string(path), u"\\Program Files\\Sample\\SamplePlayer.exe");
}

TEST_F(LoaderTest, FileNameCopyRule) {
    PlatformTest::SetModuleFileName(u"\\My.Apps\\player");  // 15 characters
    const struct {
        DWORD Size;
        DWORD Result;
        std::u16string Text;
        DWORD Error;
    } cases[] = {
        {260, 15, u"\\My.Apps\\player", 0xDEAD},
        {16, 15, u"\\My.Apps\\player", 0xDEAD},
        {15, 15, u"\\My.Apps\\playe", ERROR_INSUFFICIENT_BUFFER},
        {4, 4, u"\\My", ERROR_INSUFFICIENT_BUFFER},
        {1, 1, u"", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        WCHAR buffer[261];  // one more than the largest size, to see a write past it
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        SetLastError(0xDEAD);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, c.Size), c.Result) << c.Size;
        EXPECT_EQ(std::u16string(buffer), c.Text) << c.Size;
        EXPECT_EQ(buffer[c.Size], u'#') << "wrote past the buffer of " << c.Size;
        EXPECT_EQ(GetLastError(), c.Error) << c.Size;
    }
}

TEST_F(LoaderTest, ModuleNameIsItsDevicePath) {
    const HMODULE module = LoadLibraryW(u"io_fixture.dll");
    ASSERT_NE(module, nullptr);
    WCHAR path[260];
    EXPECT_EQ(GetModuleFileNameW(module, path, 260), 23u);
    EXPECT_EQ(std::u16string(path), u"\\Windows\\io_fixture.dll");

    // The load address that the entry glue passes to a module's DllMain names it as well.
    const auto entry = reinterpret_cast<void*>(GetProcAddressW(module, u"IoFixtureAnswer"));
    Dl_info info{};
    ASSERT_NE(::dladdr(entry, &info), 0);
    EXPECT_EQ(GetModuleFileNameW(static_cast<HMODULE>(info.dli_fbase), path, 260), 23u);
    EXPECT_EQ(std::u16string(path), u"\\Windows\\io_fixture.dll");
    EXPECT_EQ(FreeLibrary(module), TRUE);

    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(module, path, 260), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
