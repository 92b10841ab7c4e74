// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Version resources: the running program's record, records read from program files, and
// files that are damaged or not programs at all.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/Loader.h"
#include "dormivo/Version.h"
#include "dormivo/VersionRecord.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::uint64_t Version(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    return (std::uint64_t{a} << 48) | (std::uint64_t{b} << 32) | (std::uint64_t{c} << 16) | d;
}
constexpr std::uint64_t kNoVersion = ~std::uint64_t{0};

// The file version of a device path through the three calls, as the logger makes them.
std::uint64_t QueryVersion(const WCHAR* path) {
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return kNoVersion;
    std::vector<unsigned char> block(size);
    if (GetFileVersionInfoW(path, handle, size, block.data()) == FALSE) return kNoVersion;
    void* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), u"\\", &fixed, &length) == FALSE) return kNoVersion;
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    return (std::uint64_t{info->dwFileVersionMS} << 32) | info->dwFileVersionLS;
}

class VersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformTest::Reset();
        std::filesystem::create_directories(root_.HostPath("bin"));
    }
    void TearDown() override { PlatformTest::Reset(); }

    std::string Install(const std::string& program, const std::string& as) const {
        const std::string to = root_.HostPath("bin/" + as);
        std::filesystem::copy_file(TestSupport::BinPath(program), to);
        return to;
    }
    void WriteBytes(const std::string& as, const std::string& bytes) const {
        std::ofstream(root_.HostPath("bin/" + as), std::ios::binary | std::ios::trunc) << bytes;
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(VersionTest, ProgramsReportTheirOwnRecordOrNone) {
    const struct {
        const char* Program;
        std::string Output;
    } cases[] = {
        {"test_io_versioned", "1.0.2.15\n"},
        {"test_io_unversioned", "none 1813\n"},
    };
    for (const auto& c : cases) {
        const TestSupport::ProcessResult run = TestSupport::RunProcess({TestSupport::BinPath(c.Program)});
        EXPECT_EQ(run.ExitCode, 0) << c.Program << ": " << run.Stderr;
        EXPECT_EQ(run.Stdout, c.Output) << c.Program;
    }
}

TEST_F(VersionTest, ProgramFilesUnderTheRootAreRead) {
    Install("test_io_versioned", "versioned");
    Install("test_io_unversioned", "unversioned");
    Install("libtest_io_module.so", "module.dll");
    EXPECT_EQ(QueryVersion(u"\\bin\\versioned"), Version(1, 0, 2, 15));
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\bin\\unversioned", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(QueryVersion(u"\\bin\\module.dll"), kNoVersion);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\bin\\missing", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\bin\\..\\..\\versioned", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(VersionTest, RunningProgramUsesTheOverrideThenItsOwnFile) {
    WCHAR own[4096];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, 4096), 0u);
    // The test program carries no record of its own.
    EXPECT_EQ(QueryVersion(own), kNoVersion);
    PlatformTest::SetExeVersion(1, 0, 2, 15);
    EXPECT_EQ(QueryVersion(own), Version(1, 0, 2, 15));
    PlatformTest::SetNoExeVersion();
    EXPECT_EQ(QueryVersion(own), kNoVersion);

    // An overridden program name is the running program, wherever it seems to lie.
    PlatformTest::SetModuleFileName(u"\\Program Files\\Sample\\SamplePlayer.exe");
    PlatformTest::SetExeVersion(65535, 2, 0, 65535);
    EXPECT_EQ(QueryVersion(u"\\Program Files\\Sample\\SamplePlayer.exe"), Version(65535, 2, 0, 65535));
    EXPECT_EQ(QueryVersion(own), kNoVersion) << "the real path is no longer the running program's";
}

TEST_F(VersionTest, DamagedFilesHaveNoVersionAndAreNeverOverRead) {
    // The fixture is a program of the build's own target, so its headers are of that class
    // (ELF64 on a 64-bit build, ELF32 on armhf): the damage lands on the fields it names.
    using Ehdr = ElfW(Ehdr);
    const std::string good = TestSupport::ReadFileBytes(TestSupport::BinPath("test_io_versioned"));
    ASSERT_GT(good.size(), sizeof(Ehdr));
    Ehdr eh{};
    std::memcpy(&eh, good.data(), sizeof eh);
    const std::size_t magicAt = good.find(std::string("DVERSN1\0", 8));
    ASSERT_NE(magicAt, std::string::npos);

    auto patched = [&](std::size_t at, const void* bytes, std::size_t n) {
        std::string copy = good;
        std::memcpy(copy.data() + at, bytes, n);
        return copy;
    };
    const decltype(eh.e_shoff) hugeOffset = ~decltype(eh.e_shoff){0} - 8;
    const std::uint16_t tinyEntry = 8, manySections = 0xFFFF, badNames = 0xFFFE;
    const char badMagic = 'X';
    const struct {
        const char* Name;
        std::string Bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "not a program at all"},
        {"ELF magic only",
         "\x7F"
         "ELF"},
        {"header cut short", good.substr(0, sizeof(Ehdr) - 1)},
        {"header only", good.substr(0, sizeof(Ehdr))},
        {"cut inside the sections", good.substr(0, eh.e_shoff + eh.e_shentsize * (eh.e_shnum / 2))},
        {"last byte missing", good.substr(0, good.size() - 1)},
        {"cut before the record", good.substr(0, magicAt + 4)},
        {"section table far away", patched(offsetof(Ehdr, e_shoff), &hugeOffset, sizeof hugeOffset)},
        {"section entries too small", patched(offsetof(Ehdr, e_shentsize), &tinyEntry, sizeof tinyEntry)},
        {"more sections than the file holds", patched(offsetof(Ehdr, e_shnum), &manySections, 2)},
        {"names section out of range", patched(offsetof(Ehdr, e_shstrndx), &badNames, 2)},
        {"record with a wrong magic", patched(magicAt, &badMagic, 1)},
    };
    for (const auto& c : cases) {
        WriteBytes("damaged", c.Bytes);
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(u"\\bin\\damaged", nullptr), 0u) << c.Name;
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND) << c.Name;
    }
    WriteBytes("damaged", good);  // the same file whole: the cases above fail for their damage
    EXPECT_EQ(QueryVersion(u"\\bin\\damaged"), Version(1, 0, 2, 15));
}

TEST_F(VersionTest, BlocksAreCheckedBeforeUse) {
    PlatformTest::SetExeVersion(1, 2, 3, 4);
    WCHAR own[4096];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, 4096), 0u);
    const DWORD size = GetFileVersionInfoSizeW(own, nullptr);
    ASSERT_EQ(size, sizeof(DormivoVersionRecord));
    std::vector<unsigned char> block(size + 4, 0xAB);

    EXPECT_EQ(GetFileVersionInfoW(own, 0, size - 1, block.data()), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(block[0], 0xAB) << "a block too small is not written at all";
    ASSERT_EQ(GetFileVersionInfoW(own, 0, size, block.data()), TRUE);
    EXPECT_EQ(block[size], 0xAB);

    void* value = nullptr;
    UINT length = 0;
    for (const WCHAR* sub : {u"\\StringFileInfo\\040904b0\\FileVersion", u"\\VarFileInfo\\Translation", u""}) {
        EXPECT_EQ(VerQueryValueW(block.data(), sub, &value, &length), FALSE) << TestSupport::Narrow(sub);
        EXPECT_EQ(value, nullptr);
    }
    auto* record = reinterpret_cast<DormivoVersionRecord*>(block.data());
    record->FixedInfo.dwSignature = 0;
    EXPECT_EQ(VerQueryValueW(block.data(), u"\\", &value, &length), FALSE);
    record->FixedInfo.dwSignature = VS_FFI_SIGNATURE;
    ASSERT_EQ(VerQueryValueW(block.data(), u"\\", &value, &length), TRUE);
    EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileVersionLS, 0x00030004u);
}

TEST_F(VersionTest, InjectedFaultsFailEachCall) {
    PlatformTest::SetExeVersion(1, 0, 2, 15);
    WCHAR own[4096];
    ASSERT_GT(GetModuleFileNameW(nullptr, own, 4096), 0u);
    // A fault meant for the caller's own GetModuleFileNameW is not used up by the version calls.
    PlatformTest::FailCall("GetModuleFileNameW", ERROR_GEN_FAILURE);
    EXPECT_EQ(GetFileVersionInfoSizeW(own, nullptr), sizeof(DormivoVersionRecord));
    EXPECT_EQ(GetModuleFileNameW(nullptr, own, 4096), 0u);
    ASSERT_GT(GetModuleFileNameW(nullptr, own, 4096), 0u);

    std::vector<unsigned char> block(sizeof(DormivoVersionRecord));
    void* value = nullptr;
    UINT length = 0;
    PlatformTest::FailCall("GetFileVersionInfoSizeW", ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(own, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    PlatformTest::FailCall("GetFileVersionInfoW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetFileVersionInfoW(own, 0, static_cast<DWORD>(block.size()), block.data()), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(GetFileVersionInfoW(own, 0, static_cast<DWORD>(block.size()), block.data()), TRUE);
    PlatformTest::FailCall("VerQueryValueW", ERROR_INVALID_DATA);
    EXPECT_EQ(VerQueryValueW(block.data(), u"\\", &value, &length), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

}  // namespace
