// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Files and folders under the device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Project.h"
#include "Platform/TestControl.h"
#include "dormivo/Files.h"
#include "dormivo/Kernel.h"
#include "tests/support/TestSupport.h"

namespace {

using TestSupport::ReadFileBytes;

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformTest::Reset();
        baseHandles_ = PlatformTest::OpenHandleCount();
    }
    void TearDown() override {
        EXPECT_EQ(PlatformTest::OpenHandleCount(), baseHandles_) << "a file handle was left open";
        PlatformTest::Reset();
    }

    std::string Host(const std::string& relative) const { return root_.HostPath(relative); }
    void WriteHostFile(const std::string& relative, const std::string& bytes) const {
        std::ofstream(Host(relative), std::ios::binary) << bytes;
    }
    static unsigned Mode(const std::string& hostPath) {
        struct stat st {};
        EXPECT_EQ(::stat(hostPath.c_str(), &st), 0) << hostPath;
        return st.st_mode & 0777;
    }

    TestSupport::TempDeviceRoot root_;
    std::size_t baseHandles_ = 0;
};

// A handle closed at the end of the scope, so a failed assertion leaves nothing open.
struct File {
    explicit File(HANDLE handle) : h(handle) {}
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Write(const std::string& bytes) const {
        DWORD written = 0;
        return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) == TRUE &&
               written == bytes.size();
    }
    HANDLE h;
};

TEST_F(FilesTest, PathsThatWouldLeaveTheRootAreRefusedByEveryCall) {
    // A file next to the root that a successful escape would reach.
    const std::string outside = root_.Path() + ".escape";
    std::remove(outside.c_str());
    const struct {
        const WCHAR* Path;
        DWORD Error;
    } cases[] = {
        {u"..\\x", ERROR_PATH_NOT_FOUND},
        {u"\\a\\..\\..\\x", ERROR_PATH_NOT_FOUND},
        {u"\\..", ERROR_PATH_NOT_FOUND},
        {u"C:\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\?\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
        {u"//server/share/x", ERROR_PATH_NOT_FOUND},
        {u"\\x:stream", ERROR_PATH_NOT_FOUND},
        {u"\\a*b", ERROR_INVALID_NAME},
        {u"\\line\nfeed", ERROR_INVALID_NAME},
        {u"\\half\xD800surrogate", ERROR_INVALID_NAME},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const std::string label = TestSupport::Narrow(c.Path);
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.Path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE)
            << label;
        EXPECT_EQ(GetLastError(), c.Error) << label;
        SetLastError(0);
        EXPECT_EQ(CreateDirectoryW(c.Path, nullptr), FALSE) << label;
        EXPECT_EQ(GetLastError(), c.Error) << label;
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesW(c.Path), INVALID_FILE_ATTRIBUTES) << label;
        EXPECT_EQ(GetLastError(), c.Error) << label;
        SetLastError(0);
        EXPECT_EQ(DeleteFileW(c.Path), FALSE) << label;
        EXPECT_EQ(GetLastError(), c.Error) << label;
    }
    EXPECT_FALSE(TestSupport::FileExists(outside));
    EXPECT_FALSE(TestSupport::FileExists(root_.Path() + "/../x"));
}

TEST_F(FilesTest, DevicePathsMapUnderTheRootWithEitherSeparator) {
    ASSERT_EQ(CreateDirectoryW(u"\\Tellixer", nullptr), TRUE);
    for (const WCHAR* path : {u"\\Tellixer\\a.log", u"Tellixer/a.log", u"\\.\\Tellixer\\\\a.log"}) {
        File f(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(f.h, INVALID_HANDLE_VALUE) << TestSupport::Narrow(path);
        EXPECT_TRUE(f.Write("x"));
    }
    EXPECT_EQ(ReadFileBytes(Host("Tellixer/a.log")), "x");
    // The root itself is a folder, and cannot be removed.
    EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(RemoveDirectoryW(u"\\"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, CreateDispositions) {
    const struct {
        const char* Name;
        DWORD Disposition;
        bool Exists;
        bool Opens;
        DWORD Error;        // last error after the call
        std::string After;  // file content after the call
    } cases[] = {
        {"CREATE_NEW on a missing file", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {"CREATE_NEW on an existing file", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {"CREATE_ALWAYS on a missing file", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"CREATE_ALWAYS on an existing file", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {"OPEN_EXISTING on a missing file", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {"OPEN_EXISTING on an existing file", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {"OPEN_ALWAYS on a missing file", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {"OPEN_ALWAYS on an existing file", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {"TRUNCATE_EXISTING on a missing file", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<none>"},
        {"TRUNCATE_EXISTING on an existing file", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {"an unknown disposition", 9, true, false, ERROR_INVALID_PARAMETER, "old"},
    };
    for (const auto& c : cases) {
        std::remove(Host("f.bin").c_str());
        if (c.Exists) WriteHostFile("f.bin", "old");
        SetLastError(0xDEAD);
        const HANDLE h = CreateFileW(u"\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.Disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.Opens) << c.Name;
        EXPECT_EQ(GetLastError(), c.Error) << c.Name;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_EQ(CloseHandle(h), TRUE);
        }
        const std::string content = TestSupport::FileExists(Host("f.bin")) ? ReadFileBytes(Host("f.bin")) : "<none>";
        EXPECT_EQ(content, c.After) << c.Name;
    }
}

TEST_F(FilesTest, NewFilesAndFoldersAreForTheOwnerOnly) {
    ASSERT_EQ(CreateDirectoryW(u"\\Tellixer", nullptr), TRUE);
    File f(CreateFileW(u"\\Tellixer\\x.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Mode(Host("Tellixer")), 0700u);
    EXPECT_EQ(Mode(Host("Tellixer/x.log")), 0600u);
}

TEST_F(FilesTest, OpenAlwaysAppendAtTheEndKeepsEveryByteAsGiven) {
    // The log's pattern: open or create, mark an empty file, then seek to the end before
    // each line. UTF-16LE text goes to the file byte for byte.
    const std::u16string line = u"[A][E]Caf\u00e9 \U0001F600\n";
    const std::string lineBytes(reinterpret_cast<const char*>(line.data()), line.size() * 2);
    for (int run = 0; run < 2; ++run) {
        SetLastError(0xDEAD);
        File f(CreateFileW(u"\\x.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), run == 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        DWORD high = 0xDEAD;
        const DWORD size = GetFileSize(f.h, &high);
        EXPECT_EQ(high, 0u);
        EXPECT_EQ(size, run == 0 ? 0u : 2u + lineBytes.size());
        if (size == 0) {
            const WCHAR bom = 0xFEFF;
            DWORD written = 0;
            ASSERT_EQ(WriteFile(f.h, &bom, 2, &written, nullptr), TRUE);
            EXPECT_EQ(written, 2u);
        }
        // A fresh handle starts at 0: without the seek the line would overwrite the mark.
        EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_END), run == 0 ? 2u : 2u + lineBytes.size());
        ASSERT_TRUE(f.Write(lineBytes));
    }
    EXPECT_EQ(ReadFileBytes(Host("x.log")), std::string("\xFF\xFE") + lineBytes + lineBytes);
}

// A handle opened for appending only writes at the end of the file as it is at that moment,
// wherever its pointer was moved, and never reads or truncates.
TEST_F(FilesTest, AppendOnlyHandlesWriteAtTheCurrentEnd) {
    File first(CreateFileW(u"\\a.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    File second(CreateFileW(u"\\a.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(first.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(second.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(first.Write("one,"));
    ASSERT_TRUE(second.Write("two,"));  // its own pointer is still at 0
    EXPECT_EQ(SetFilePointer(first.h, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(first.Write("three"));
    EXPECT_EQ(ReadFileBytes(Host("a.log")), "one,two,three");

    char byte = 0;
    DWORD read = 0;
    EXPECT_EQ(ReadFile(first.h, &byte, 1, &read, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileW(u"\\a.log", FILE_APPEND_DATA, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadFileBytes(Host("a.log")), "one,two,three");
}

// Open descriptors of this process.
std::size_t OpenDescriptorCount() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
    return n;
}

// A writer resolved once from a handle writes what WriteFile writes, through WriteFile's fault
// point, and keeps the file open until both it and the handle have let go.
TEST_F(FilesTest, AFileWriterWritesAsWriteFileAndHoldsTheFileUntilItLetsGo) {
    const std::size_t descriptors = OpenDescriptorCount();
    File log(CreateFileW(u"\\w.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(log.h, INVALID_HANDLE_VALUE);
    Platform::FileWriter writer;
    EXPECT_FALSE(writer.IsOpen());
    ASSERT_TRUE(writer.Open(log.h));
    DWORD written = 7;
    ASSERT_TRUE(writer.Write("one,", 4, &written));
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(log.Write("two,"));

    PlatformTest::CountCalls(true);
    PlatformTest::FailCall("WriteFile", ERROR_DISK_FULL);
    EXPECT_FALSE(writer.Write("lost,", 5, &written));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(PlatformTest::CallCount("WriteFile"), 1u);
    EXPECT_FALSE(writer.Write(nullptr, 1, &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The handle closed: the writer still writes to the file, whose descriptors stay open.
    ASSERT_TRUE(CloseHandle(log.h));
    log.h = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(writer.Write("three", 5, &written));
    EXPECT_GT(OpenDescriptorCount(), descriptors);
    writer.Close();
    EXPECT_FALSE(writer.IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the last one to let go closes the file";
    EXPECT_FALSE(writer.Write("four", 4, &written));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(ReadFileBytes(Host("w.log")), "one,two,three");

    // Only a file handle that may write can be resolved.
    File readOnly(CreateFileW(u"\\w.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(readOnly.h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(writer.Open(readOnly.h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const HANDLE stale = readOnly.h;
    ASSERT_TRUE(CloseHandle(readOnly.h));
    readOnly.h = INVALID_HANDLE_VALUE;
    for (const HANDLE h : {stale, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_FALSE(writer.Open(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(writer.IsOpen());
    }
}

TEST_F(FilesTest, SetFilePointerMovesFromEachOriginAndRefusesWhatItCannotReach) {
    File f(CreateFileW(u"\\p.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(f.Write("0123456789"));
    const struct {
        LONG Distance;
        DWORD Method;
        DWORD Result;  // new position, or INVALID_SET_FILE_POINTER
        DWORD Error;
        DWORD PositionAfter;
    } cases[] = {
        {3, FILE_BEGIN, 3, ERROR_SUCCESS, 3},
        {2, FILE_CURRENT, 5, ERROR_SUCCESS, 5},
        {-1, FILE_CURRENT, 4, ERROR_SUCCESS, 4},
        {-4, FILE_END, 6, ERROR_SUCCESS, 6},
        {5, FILE_END, 15, ERROR_SUCCESS, 15},  // past the end is allowed
        {-1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 15},
        {-11, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 15},
        {0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 15},
    };
    for (const auto& c : cases) {
        SetLastError(0xDEAD);
        EXPECT_EQ(SetFilePointer(f.h, c.Distance, nullptr, c.Method), c.Result) << c.Distance << "/" << c.Method;
        EXPECT_EQ(GetLastError(), c.Error) << c.Distance << "/" << c.Method;
        EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_CURRENT), c.PositionAfter) << c.Distance << "/" << c.Method;
    }
    // With a high part the position is 64 bits; without one it must fit in 32. Nothing is
    // written that far out, so the file stays small.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(f.h, 0x10, &high, FILE_BEGIN), 0x10u);
    EXPECT_EQ(high, 1);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    high = -1;  // 64-bit distance -4: back from the current place
    EXPECT_EQ(SetFilePointer(f.h, -4, &high, FILE_CURRENT), 0x0Cu);
    EXPECT_EQ(high, 1);
    high = 0;
    EXPECT_EQ(SetFilePointer(f.h, 2, &high, FILE_BEGIN), 2u);
    EXPECT_EQ(high, 0);
    char buffer[4] = {};
    DWORD read = 0;
    ASSERT_EQ(ReadFile(f.h, buffer, 3, &read, nullptr), TRUE);
    EXPECT_EQ(std::string(buffer, read), "234");
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(f.h, &sizeHigh), 10u);
}

TEST_F(FilesTest, ReadStopsAtTheEndAndAccessIsChecked) {
    WriteHostFile("r.bin", "abc");
    File reader(
        CreateFileW(u"\\r.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    DWORD read = 99;
    ASSERT_EQ(ReadFile(reader.h, buffer, sizeof buffer, &read, nullptr), TRUE);
    EXPECT_EQ(std::string(buffer, read), "abc");
    ASSERT_EQ(ReadFile(reader.h, buffer, sizeof buffer, &read, nullptr), TRUE);
    EXPECT_EQ(read, 0u);  // at the end: success with nothing read
    DWORD written = 99;
    EXPECT_EQ(WriteFile(reader.h, "x", 1, &written, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(FlushFileBuffers(reader.h), FALSE);

    File writer(CreateFileW(u"\\r.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(writer.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadFile(writer.h, buffer, sizeof buffer, &read, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FlushFileBuffers(writer.h), TRUE);
    EXPECT_EQ(ReadFileBytes(Host("r.bin")), "abc");
}

TEST_F(FilesTest, WrongPathShapesGiveTheirErrors) {
    WriteHostFile("Tellixer", "a plain file where a folder is expected");
    ASSERT_EQ(CreateDirectoryW(u"\\Folder", nullptr), TRUE);
    const struct {
        const char* Name;
        const WCHAR* Path;
        DWORD Disposition;
        DWORD Access;
        DWORD Error;
    } cases[] = {
        {"a file below a plain file", u"\\Tellixer\\x.log", OPEN_ALWAYS, GENERIC_WRITE, ERROR_PATH_NOT_FOUND},
        {"a file in a missing folder", u"\\Missing\\x.log", OPEN_ALWAYS, GENERIC_WRITE, ERROR_PATH_NOT_FOUND},
        {"a missing file in a folder", u"\\Folder\\x.log", OPEN_EXISTING, GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {"a folder opened for writing", u"\\Folder", OPEN_EXISTING, GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"a folder opened for reading", u"\\Folder", OPEN_EXISTING, GENERIC_READ, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.Path, c.Access, 0, nullptr, c.Disposition, 0, nullptr), INVALID_HANDLE_VALUE) << c.Name;
        EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    }
    // The plain file still counts as existing, as a file.
    EXPECT_EQ(GetFileAttributesW(u"\\Tellixer\\"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadFileBytes(Host("Tellixer")), "a plain file where a folder is expected");
}

TEST_F(FilesTest, FoldersAndDeletion) {
    EXPECT_EQ(GetFileAttributesW(u"\\Logs"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(u"\\Missing\\Logs"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    ASSERT_EQ(CreateDirectoryW(u"\\Logs\\", nullptr), TRUE);
    EXPECT_EQ(GetFileAttributesW(u"\\Logs"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(CreateDirectoryW(u"\\Logs", nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(CreateDirectoryW(u"\\Missing\\Logs", nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    WriteHostFile("Logs/a.log", "a");
    EXPECT_EQ(GetFileAttributesW(u"\\Logs\\a.log"), FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(::chmod(Host("Logs/a.log").c_str(), 0400), 0);
    EXPECT_EQ(GetFileAttributesW(u"\\Logs\\a.log"), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(RemoveDirectoryW(u"\\Logs"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(DeleteFileW(u"\\Logs"), FALSE);  // a folder is not deleted as a file
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RemoveDirectoryW(u"\\Logs\\a.log"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(DeleteFileW(u"\\Logs\\a.log"), TRUE);
    EXPECT_FALSE(TestSupport::FileExists(Host("Logs/a.log")));
    EXPECT_EQ(DeleteFileW(u"\\Logs\\a.log"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RemoveDirectoryW(u"\\Logs"), TRUE);
    EXPECT_EQ(RemoveDirectoryW(u"\\Logs"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, SystemErrorsBecomeDeviceCodes) {
    // A full disk, through a link inside the root to the kernel's always-full device.
    ASSERT_EQ(::symlink("/dev/full", Host("full").c_str()), 0) << std::strerror(errno);
    File full(CreateFileW(u"\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(full.h, INVALID_HANDLE_VALUE);
    DWORD written = 99;
    EXPECT_EQ(WriteFile(full.h, "x", 1, &written, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);

    // A file the owner may not read.
    WriteHostFile("locked", "secret");
    ASSERT_EQ(::chmod(Host("locked").c_str(), 0), 0);
    if (::access(Host("locked").c_str(), R_OK) != 0) {  // a privileged user reads anything
        EXPECT_EQ(CreateFileW(u"\\locked", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }

    // Stale and foreign handles.
    HANDLE h = CreateFileW(u"\\h.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CloseHandle(h), TRUE);
    for (HANDLE bad : {h, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        EXPECT_EQ(WriteFile(bad, "x", 1, &written, nullptr), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(CloseHandle(h), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, InjectedFaultsFailTheCallAndChangeNothing) {
    WriteHostFile("keep.bin", "keep");
    ASSERT_EQ(CreateDirectoryW(u"\\Folder", nullptr), TRUE);
    File f(CreateFileW(u"\\keep.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_END), 4u);
    char buffer[8] = {};
    DWORD count = 99;
    const struct {
        const char* Call;
        std::function<bool()> Fails;  // true when the call returned its failure value
    } cases[] = {
        {"GetFileAttributesW", [] { return GetFileAttributesW(u"\\keep.bin") == INVALID_FILE_ATTRIBUTES; }},
        {"CreateDirectoryW", [] { return CreateDirectoryW(u"\\Other", nullptr) == FALSE; }},
        {"RemoveDirectoryW", [] { return RemoveDirectoryW(u"\\Folder") == FALSE; }},
        {"DeleteFileW", [] { return DeleteFileW(u"\\keep.bin") == FALSE; }},
        {"CreateFileW",
         [] {
             return CreateFileW(u"\\keep.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) ==
                    INVALID_HANDLE_VALUE;
         }},
        {"WriteFile", [&] { return WriteFile(f.h, "more", 4, &count, nullptr) == FALSE && count == 0; }},
        {"ReadFile", [&] { return ReadFile(f.h, buffer, 4, &count, nullptr) == FALSE && count == 0; }},
        {"GetFileSize", [&] { return GetFileSize(f.h, nullptr) == INVALID_FILE_SIZE; }},
        {"SetFilePointer", [&] { return SetFilePointer(f.h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
        {"FlushFileBuffers", [&] { return FlushFileBuffers(f.h) == FALSE; }},
    };
    for (const auto& c : cases) {
        PlatformTest::FailCall(c.Call, ERROR_GEN_FAILURE);
        SetLastError(0);
        EXPECT_TRUE(c.Fails()) << c.Call;
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << c.Call;
    }
    EXPECT_EQ(ReadFileBytes(Host("keep.bin")), "keep");
    EXPECT_EQ(GetFileAttributesW(u"\\Folder"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"\\Other"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(SetFilePointer(f.h, 0, nullptr, FILE_CURRENT), 4u);
}

// ---------------------------------------------------------------------------------------
// Share modes across processes

// Another process that holds the file open: forked, it opens the file as told, reports the
// outcome, appends what it is sent, and keeps the file open until it is told to go (or is
// killed).
class OtherProcess {
  public:
    OtherProcess(const WCHAR* path, DWORD access, DWORD share) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            const HANDLE h = CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            const char opened = h != INVALID_HANDLE_VALUE ? 'o' : 'f';
            if (::write(fromChild[1], &opened, 1) != 1) ::_exit(3);
            char c = 0;
            while (::read(toChild[0], &c, 1) == 1 && c != 'q') {
                DWORD written = 0;
                const char done = WriteFile(h, &c, 1, &written, nullptr) && written == 1 ? 'w' : 'e';
                if (::write(fromChild[1], &done, 1) != 1) ::_exit(4);
            }
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        to_ = toChild[1];
        from_ = fromChild[0];
        char c = 0;
        opened_ = ::read(from_, &c, 1) == 1 && c == 'o';
    }
    ~OtherProcess() {
        if (pid_ > 0) {
            if (::write(to_, "q", 1) != 1) ::kill(pid_, SIGKILL);
            Reap();
        }
        ::close(to_);
        ::close(from_);
    }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    bool Opened() const { return opened_; }
    // Appends one byte through the other process's handle.
    bool Append(char c) {
        char reply = 0;
        return ::write(to_, &c, 1) == 1 && ::read(from_, &reply, 1) == 1 && reply == 'w';
    }
    // Ends the process at once: nothing closed.
    void Kill() {
        ::kill(pid_, SIGKILL);
        Reap();
    }

  private:
    void Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool opened_ = false;
};

constexpr DWORD kR = FILE_SHARE_READ, kW = FILE_SHARE_WRITE, kD = FILE_SHARE_DELETE;

// The logger's case: a second process of one program deletes the log the first one has
// open (sharing read and write, not delete) and opens it again. The delete fails; both
// append to the same file and nothing is lost.
TEST_F(FilesTest, AFileOpenInAnotherProcessWithoutShareDeleteIsNotDeleted) {
    OtherProcess first(u"\\log.txt", FILE_APPEND_DATA, kR | kW);
    ASSERT_TRUE(first.Opened());
    ASSERT_TRUE(first.Append('a'));
    SetLastError(0);
    EXPECT_EQ(DeleteFileW(u"\\log.txt"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    File second(CreateFileW(u"\\log.txt", FILE_APPEND_DATA, kR | kW, nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_NE(second.h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(second.Write("b"));
    ASSERT_TRUE(first.Append('c'));
    EXPECT_EQ(ReadFileBytes(Host("log.txt")), "abc");
}

// Each open (in another process, then here) by access and sharing, and whether the second
// may go ahead. CREATE_ALWAYS that may not go ahead truncates nothing.
TEST_F(FilesTest, ConflictingOpensAcrossProcessesFailWithASharingViolation) {
    struct Case {
        const char* Name;
        DWORD FirstAccess, FirstShare;
        DWORD Access, Share, Disposition;
        bool Allowed;
    };
    const Case cases[] = {
        {"read shared for read: read", GENERIC_READ, kR, GENERIC_READ, kR, OPEN_EXISTING, true},
        {"read shared for read: write", GENERIC_READ, kR, GENERIC_WRITE, kR | kW, OPEN_EXISTING, false},
        {"read shared for all: write sharing read", GENERIC_READ, kR | kW | kD, GENERIC_WRITE, kR, OPEN_EXISTING, true},
        {"read: read that does not share read", GENERIC_READ, kR | kW, GENERIC_READ, kW, OPEN_EXISTING, false},
        {"write shared for nothing: read", GENERIC_WRITE, 0, GENERIC_READ, kR | kW | kD, OPEN_EXISTING, false},
        {"append shared read and write: append", FILE_APPEND_DATA, kR | kW, FILE_APPEND_DATA, kR | kW, OPEN_ALWAYS,
         true},
        {"append: write that does not share write", FILE_APPEND_DATA, kR | kW, GENERIC_WRITE, kR, OPEN_EXISTING, false},
        {"read shared for read: truncation", GENERIC_READ, kR, GENERIC_WRITE, kR | kW, CREATE_ALWAYS, false},
        {"read shared for read: truncation", GENERIC_READ, kR, GENERIC_WRITE, kR | kW, TRUNCATE_EXISTING, false},
        {"read shared for all: truncation", GENERIC_READ, kR | kW | kD, GENERIC_WRITE, kR | kW, CREATE_ALWAYS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteHostFile("s.bin", "data");
        OtherProcess first(u"\\s.bin", c.FirstAccess, c.FirstShare);
        ASSERT_TRUE(first.Opened());
        SetLastError(0);
        File second(CreateFileW(u"\\s.bin", c.Access, c.Share, nullptr, c.Disposition, 0, nullptr));
        EXPECT_EQ(second.h != INVALID_HANDLE_VALUE, c.Allowed);
        if (!c.Allowed) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(ReadFileBytes(Host("s.bin")), "data");
        }
    }
}

// The same rules between two handles of one process; closing a handle lifts its part.
TEST_F(FilesTest, ShareModesHoldBetweenHandlesOfOneProcess) {
    WriteHostFile("p.bin", "data");
    File reader(CreateFileW(u"\\p.bin", GENERIC_READ, kR, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.h, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(u"\\p.bin", GENERIC_WRITE, kR | kW, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(DeleteFileW(u"\\p.bin"), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(reader.h);
    reader.h = INVALID_HANDLE_VALUE;
    File writer(CreateFileW(u"\\p.bin", GENERIC_WRITE, kR | kW, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(writer.h, INVALID_HANDLE_VALUE);
    CloseHandle(writer.h);
    writer.h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(DeleteFileW(u"\\p.bin"), TRUE);
}

// A file open with FILE_SHARE_DELETE may be deleted; one held by a process that was killed
// is free again, for every kind of open and for the delete.
TEST_F(FilesTest, ShareDeleteAllowsTheDeleteAndAKilledHolderLeavesNothingBehind) {
    {
        OtherProcess holder(u"\\d.bin", GENERIC_READ, kR | kW | kD);
        ASSERT_TRUE(holder.Opened());
        EXPECT_EQ(DeleteFileW(u"\\d.bin"), TRUE);
        EXPECT_FALSE(TestSupport::FileExists(Host("d.bin")));
    }
    OtherProcess holder(u"\\k.bin", GENERIC_WRITE, 0);
    ASSERT_TRUE(holder.Opened());
    EXPECT_EQ(CreateFileW(u"\\k.bin", GENERIC_READ, kR | kW | kD, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    holder.Kill();
    File exclusive(CreateFileW(u"\\k.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_NE(exclusive.h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(exclusive.h);
    exclusive.h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(DeleteFileW(u"\\k.bin"), TRUE);
}

}  // namespace
