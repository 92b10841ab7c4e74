// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry calls on a private device root: the default image, case rules, types and
// lengths, dispositions, deletes, bad names and handles, faults and a damaged database.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "Platform/registry/RegistryFile.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

class RegistryStore : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }

    HKEY Create(const std::u16string& path, DWORD* disposition = nullptr) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &h, disposition), 0);
        return h;
    }
    static LONG SetDword(HKEY h, const char16_t* name, DWORD value) {
        return RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    // GetRegDword's shape: open, query 4 bytes, close.
    static LONG ReadDword(const char16_t* path, const char16_t* name, DWORD& value, DWORD* type = nullptr) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &h);
        if (r != ERROR_SUCCESS) return r;
        DWORD size = 4;
        r = RegQueryValueExW(h, name, nullptr, type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(h);
        return r;
    }
    // The whole registry as a file, to show that a failed call changed nothing.
    static std::string Everything() {
        RegFile file;
        EXPECT_EQ(RegExportKey(HKEY_LOCAL_MACHINE, nullptr, file), 0);
        std::string bytes, error;
        EXPECT_TRUE(WriteRegFile(file, RegFileFormat::Utf8, bytes, error));
        return bytes;
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(RegistryStore, NewRootStartsFromTheDeviceImageOnce) {
    DWORD type = 0, value = 7;
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"HeadSet", value, &type), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"Bluetooth", value, &type), 0);
    EXPECT_EQ(value, 0u);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZNK\\", 0, 0, &h), 0);  // as the logger opens it
    RegCloseKey(h);

    // The image is built in: it is the sample file of the source tree.
    RegFile sample, image;
    RegFileError error;
    ASSERT_TRUE(ParseRegFile(TestSupport::ReadFileBytes(DORMIVO_SOURCE_DIR "/samples/device.reg"), sample, error));
    ASSERT_EQ(RegExportKey(HKEY_LOCAL_MACHINE, nullptr, image), 0);
    for (const RegFileKey& k : sample.Keys) {
        const auto found =
            std::find_if(image.Keys.begin(), image.Keys.end(), [&](const RegFileKey& i) { return i.Path == k.Path; });
        ASSERT_NE(found, image.Keys.end());
        EXPECT_EQ(found->Values.size(), k.Values.size());
    }

    // Owner-only files.
    struct stat st {};
    ASSERT_EQ(::stat(root_.HostPath("registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Applied when the database is made, not again when it is opened.
    h = Create(u"System\\State\\Hardware");
    ASSERT_EQ(RegDeleteValueW(h, u"HeadSet"), 0);
    RegCloseKey(h);
    PlatformTest::SetDeviceRoot(root_.Path());
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"HeadSet", value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"Bluetooth", value), 0);
}

// A new root's database is built whole beside its path and moved into place: a process
// killed at any point of its first load leaves the path without a file or with the whole
// default image, and the next open (which clears the scratch files of builders that are gone,
// and only theirs) reads the whole image.
TEST_F(RegistryStore, AFirstLoadKilledAnywhereLeavesTheWholeImageOrNothing) {
    const std::string image = Everything();
    const auto scratchFiles = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename();
            if (name.rfind("registry.db.new-", 0) == 0) names.push_back(name);
        }
        return names;
    };
    const std::vector<std::string> command =
        TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-reg"), "query", "HKLM\\System\\State\\Hardware"});
    int round = 0;
    for (const int delayUs : {0, 50, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000}) {
        SCOPED_TRACE(delayUs);
        const std::string folder = root_.HostPath("kill" + std::to_string(round++));
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        const std::string rootVar = "DORMIVO_ROOT=" + folder;
        std::vector<char*> argv, envp;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "DORMIVO_ROOT=", 13) != 0) envp.push_back(*e);
        }
        envp.push_back(const_cast<char*>(rootVar.c_str()));
        envp.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Whatever it left: no file, or one that holds the whole image.
        PlatformTest::SetDeviceRoot(folder);
        EXPECT_EQ(Everything(), image);
        EXPECT_TRUE(scratchFiles(folder).empty());
    }

    // A scratch file of a builder that still runs is left alone; one of a process that is
    // gone is cleared.
    pid_t gone = 0;
    char* trueArgv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&gone, "/bin/true", nullptr, nullptr, trueArgv, environ), 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string folder = root_.HostPath("scratch");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string live = "registry.db.new-" + std::to_string(::getppid());
    std::ofstream(folder + "/" + live) << "building";
    std::ofstream(folder + "/registry.db.new-" + std::to_string(gone)) << "left";
    PlatformTest::SetDeviceRoot(folder);
    EXPECT_EQ(Everything(), image);
    EXPECT_EQ(scratchFiles(folder), std::vector<std::string>{live});
}

// What reaches the disk, and in what order, when a write is the first thing on a new root
// (dormivo-reg add under strace): the new database's file is synced before its name is
// placed, and the folder that holds the name is synced after it is placed and before the
// write's last sync returns. A power cut at any point then leaves no name, or the whole
// image under it; and a write reported done is never in a database whose name is lost.
TEST_F(RegistryStore, AFirstWriteOnANewRootIsDurableWithTheDatabasesName) {
    const std::string strace = "/usr/bin/strace";  // installed by build.sh with the test packages
    if (!TestSupport::FileExists(strace)) GTEST_SKIP() << "no " << strace;
    const std::vector<std::string> add{TestSupport::BinPath("dormivo-reg"),
                                       "add",
                                       "HKLM\\Software\\Probe",
                                       "-v",
                                       "Probe",
                                       "-t",
                                       "REG_DWORD",
                                       "-d",
                                       "5"};
    if (TestSupport::ProgramCommand(add).size() != add.size()) {
        GTEST_SKIP() << "the program runs under an emulator, whose own calls strace would see";
    }
    const std::string folder = std::filesystem::canonical(root_.Path()).string() + "/durable";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string log = root_.HostPath("strace.log");
    // LeakSanitizer cannot run under ptrace: in a sanitizer build the traced program runs
    // without its leak check (the rest of the suite has it).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    std::vector<std::string> argv{strace, "-f",
                                  "-y",   "-qq",
                                  "-o",   log,
                                  "-E",   "DORMIVO_ROOT=" + folder,
                                  "-E",   "ASAN_OPTIONS=" + asanOptions,
                                  "-e",   "trace=fsync,fdatasync,renameat2,renameat,rename,link"};
    argv.insert(argv.end(), add.begin(), add.end());
    const TestSupport::ProcessResult run = TestSupport::RunProcess(argv);
    if (run.ExitCode != 0 && run.Stderr.find("Operation not permitted") != std::string::npos) {
        GTEST_SKIP() << "strace may not trace here: " << run.Stderr;
    }
    ASSERT_EQ(run.ExitCode, 0) << run.Stderr;

    // Each call as its kind and the file it names ("fsync(3</a/b>) = 0": "fsync", "/a/b").
    struct Call {
        std::string Kind, File;
    };
    std::vector<Call> calls;
    std::istringstream lines(TestSupport::ReadFileBytes(log));
    for (std::string line; std::getline(lines, line);) {
        // "<pid> <call>(...": the pid is padded with blanks to a width.
        const std::size_t open = line.find('(');
        const std::size_t space = open == std::string::npos ? open : line.rfind(' ', open);
        if (space == std::string::npos) continue;
        // A call that another thread's call interrupted in the log is in two lines: this one
        // ends in "<unfinished ...>", and its result comes in a "<... resumed>" line later.
        const std::string kind = line.substr(space + 1, open - space - 1);
        ASSERT_TRUE(line.find(") = 0") != std::string::npos || line.find("<unfinished") != std::string::npos) << line;
        std::string file;
        if (kind == "fsync" || kind == "fdatasync") {
            const std::size_t lt = line.find('<', open);
            const std::size_t gt = lt == std::string::npos ? lt : line.find('>', lt);
            ASSERT_TRUE(gt != std::string::npos) << line;
            file = line.substr(lt + 1, gt - lt - 1);
        } else {
            file = line.find("\"" + folder + "/registry.db\"") != std::string::npos ? "placed" : line;
        }
        calls.push_back({kind, file});
    }
    const auto first = [&](const std::function<bool(const Call&)>& match) {
        return std::find_if(calls.begin(), calls.end(), match) - calls.begin();
    };
    const auto isSync = [](const Call& c) { return c.Kind == "fsync" || c.Kind == "fdatasync"; };
    const std::ptrdiff_t scratchSynced =
        first([&](const Call& c) { return isSync(c) && c.File.rfind(folder + "/registry.db.new-", 0) == 0; });
    const std::ptrdiff_t placed = first([](const Call& c) { return c.File == "placed"; });
    const std::ptrdiff_t folderSynced = first([&](const Call& c) { return isSync(c) && c.File == folder; });
    std::ptrdiff_t lastSync = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (isSync(calls[i])) lastSync = static_cast<std::ptrdiff_t>(i);
    }
    std::string seen;
    for (const Call& c : calls) seen += c.Kind + " " + c.File + "\n";
    SCOPED_TRACE(seen);
    ASSERT_LT(placed, static_cast<std::ptrdiff_t>(calls.size()));
    EXPECT_LT(scratchSynced, placed);  // the whole file before its name
    EXPECT_GT(folderSynced, placed);   // the name after it is placed
    ASSERT_GE(lastSync, 0);
    EXPECT_LT(folderSynced, lastSync);  // ... and before the write's own last sync
    EXPECT_EQ(calls[static_cast<std::size_t>(lastSync)].File, folder + "/registry.db-wal");

    PlatformTest::SetDeviceRoot(folder);
    DWORD value = 0;
    EXPECT_EQ(ReadDword(u"Software\\Probe", u"Probe", value), 0);
    EXPECT_EQ(value, 5u);
}

TEST_F(RegistryStore, NamesCompareWithoutCaseAndKeepTheirCase) {
    HKEY h = Create(u"Software\\MixedCase\\Sub");
    ASSERT_EQ(SetDword(h, u"MyValue", 5), 0);
    ASSERT_EQ(SetDword(h, u"MYVALUE", 6), 0);  // the same value: its name keeps the first case
    RegCloseKey(h);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"SOFTWARE\\mixedcase\\SUB\\", u"myvalue", v), 0);
    EXPECT_EQ(v, 6u);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE", 0, 0, &h), 0);
    WCHAR name[64];
    DWORD cch = 64;
    ASSERT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(name, cch), u"Sub");
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(h, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExW(h, u"sub", 0, 0, &sub), 0);
    cch = 64;
    DWORD type = 0, size = 4, data = 0;
    ASSERT_EQ(RegEnumValueW(sub, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size), 0);
    EXPECT_EQ(std::u16string(name, cch), u"MyValue");
    EXPECT_EQ(data, 6u);
    cch = 64;
    EXPECT_EQ(RegEnumValueW(sub, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // A name longer than the room: ERROR_MORE_DATA, nothing written.
    cch = 3;
    name[0] = u'#';
    EXPECT_EQ(RegEnumValueW(sub, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(name[0], u'#');
    RegCloseKey(sub);
    RegCloseKey(h);

    // Only ASCII letters fold: other letters compare exactly.
    h = Create(u"Software\\\u00c9t\u00e9");
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\\u00c9T\u00e9", 0, 0, &h), 0);
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\\u00e9t\u00e9", 0, 0, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, ValuesKeepTypeAndBytes) {
    struct Case {
        const char16_t* Name;
        DWORD Type;
        std::vector<BYTE> Data;
    };
    const Case cases[] = {
        {u"", REG_SZ, {'d', 0, 0, 0}},
        {u"Sz", REG_SZ, {'h', 0, 'i', 0, 0, 0}},
        {u"Expand", REG_EXPAND_SZ, {'%', 0, 0, 0}},
        {u"Binary", REG_BINARY, {0, 1, 2, 0xFF}},
        {u"Dword", REG_DWORD, {4, 0, 0, 0}},
        {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}},
        {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Other", 0x12345678, {9, 9}},
        {u"HighType", 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},  // all 32 bits of the type survive
        {u"Empty", REG_BINARY, {}},
        {u"Big", REG_BINARY, std::vector<BYTE>(300000, 0xA5)},
    };
    HKEY h = Create(u"Types");
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExW(h, c.Name, 0, c.Type, c.Data.data(), static_cast<DWORD>(c.Data.size())), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name, c.Name + std::char_traits<char16_t>::length(c.Name)));
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(h, c.Name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(size, c.Data.size());
        std::vector<BYTE> data(c.Data.size() + 4, 0xEE);
        size = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExW(h, c.Name, nullptr, &type, data.data(), &size), 0);
        EXPECT_EQ(size, c.Data.size());
        data.resize(size);
        EXPECT_EQ(data, c.Data);
    }
    RegCloseKey(h);
}

TEST_F(RegistryStore, QueryLengthIsTheRoom) {
    HKEY h = Create(u"Lengths");
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueExW(h, u"Eight", 0, REG_QWORD, eight, 8), 0);
    ASSERT_EQ(SetDword(h, u"Four", 0x01020304), 0);
    const BYTE two[2] = {1, 0};
    ASSERT_EQ(RegSetValueExW(h, u"Two", 0, REG_BINARY, two, 2), 0);
    RegCloseKey(h);
    struct Case {
        const char16_t* Name;
        LONG Result;
        DWORD Size;   // after the call
        DWORD Value;  // the 4-byte buffer after the call (started as 0xEEEEEEEE)
    };
    const Case cases[] = {
        {u"Four", ERROR_SUCCESS, 4, 0x01020304},
        {u"Eight", ERROR_MORE_DATA, 8, 0xEEEEEEEE},  // too long: not written, size needed given
        {u"Two", ERROR_SUCCESS, 2, 0xEEEE0001},      // shorter: only its bytes written
        {u"Missing", ERROR_FILE_NOT_FOUND, 4, 0xEEEEEEEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        DWORD value = 0xEEEEEEEE, type = 0;
        SetLastError(0);
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Lengths", 0, 0, &h), 0);
        DWORD size = 4;
        EXPECT_EQ(RegQueryValueExW(h, c.Name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), c.Result);
        if (c.Result != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.Result));
        }
        EXPECT_EQ(size, c.Size);
        EXPECT_EQ(value, c.Value);
        RegCloseKey(h);
    }
}

TEST_F(RegistryStore, CreateReportsNewOrExistingAndMakesEveryLevel) {
    DWORD disposition = 0;
    HKEY h = Create(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(h);
    h = Create(u"software\\znk\\tellixer", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    HKEY zone = nullptr;
    ASSERT_EQ(RegCreateKeyExW(h, u"Zone\\Win32", 0, nullptr, 0, 0, nullptr, &zone, &disposition), 0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(zone);
    ASSERT_EQ(RegCreateKeyExW(h, u"Zone", 0, nullptr, 0, 0, nullptr, &zone, &disposition), 0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    WCHAR name[16];
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        DWORD cch = 16;
        const LONG r = RegEnumKeyExW(zone, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, 0);
        names.emplace_back(name, cch);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Tellix", u"Win32"}));
    RegCloseKey(zone);
    RegCloseKey(h);
}

// Opening a key that is there through RegCreateKeyExW is a read: the counts of writes that
// every process shares (kept in the notify file beside the database) do not move, so other
// processes keep what they remember; making a key moves them.
TEST_F(RegistryStore, CreateOfAnExistingKeyWritesNothing) {
    HKEY h = Create(u"SOFTWARE\\ZNK\\Tellixer\\Zone");
    RegCloseKey(h);
    auto counts = [&] {
        std::ifstream notify(root_.HostPath("registry.db-notify"), std::ios::binary);
        std::uint64_t both[2] = {};
        notify.seekg(64);
        notify.read(reinterpret_cast<char*>(both), sizeof both);
        EXPECT_TRUE(notify.good());
        return std::make_pair(both[0], both[1]);
    };
    struct Case {
        const char16_t* Path;
        DWORD Disposition;
    };
    for (const Case& c : {Case{u"SOFTWARE\\ZNK\\Tellixer", REG_OPENED_EXISTING_KEY},
                          Case{u"software\\znk\\tellixer\\zone", REG_OPENED_EXISTING_KEY},
                          Case{u"SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix", REG_CREATED_NEW_KEY}}) {
        SCOPED_TRACE(TestSupport::Narrow(c.Path));
        const auto was = counts();
        DWORD disposition = 0;
        h = Create(c.Path, &disposition);
        EXPECT_EQ(disposition, c.Disposition);
        DWORD value = 0, size = sizeof value;
        EXPECT_EQ(RegQueryValueExW(h, u"Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        RegCloseKey(h);
        const auto now = counts();
        if (c.Disposition == REG_CREATED_NEW_KEY) {
            EXPECT_GT(now.first, was.first);
            EXPECT_GT(now.second, was.second);
        } else {
            EXPECT_EQ(now, was) << "an open of an existing key counted as a write";
        }
    }
}

TEST_F(RegistryStore, DeletesAndDeletedKeys) {
    // Paths that sort next to "A" must survive its deletion.
    for (const char16_t* p : {u"Del\\A\\B\\C", u"Del\\A B", u"Del\\A]", u"Del\\A[", u"Del\\AB", u"Del\\A-"})
        RegCloseKey(Create(p));
    HKEY a = Create(u"Del\\A");
    HKEY c = Create(u"Del\\A\\B\\C");
    ASSERT_EQ(SetDword(c, u"V", 1), 0);
    ASSERT_EQ(SetDword(a, u"W", 1), 0);
    EXPECT_EQ(RegDeleteValueW(a, u"w"), 0);
    EXPECT_EQ(RegDeleteValueW(a, u"W"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"del\\a"), 0);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\A"), ERROR_FILE_NOT_FOUND);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Del\\A\\B", 0, 0, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    std::vector<std::u16string> left;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Del", 0, 0, &h), 0);
    WCHAR name[16];
    for (DWORD i = 0;; ++i) {
        DWORD cch = 16;
        if (RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
        left.emplace_back(name, cch);
    }
    RegCloseKey(h);
    EXPECT_EQ(left, (std::vector<std::u16string>{u"A B", u"A-", u"A[", u"A]", u"AB"}));

    // Handles to deleted keys stay deleted, even when the path is made again.
    RegCloseKey(Create(u"Del\\A\\B\\C"));
    DWORD v = 0, size = 4, disposition = 0;
    EXPECT_EQ(RegQueryValueExW(c, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(c, u"V", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(a, u"X", 0, nullptr, 0, 0, nullptr, &h, &disposition), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(a, u"B", 0, 0, &h), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(c, u"V"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(a, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(a), 0);
    EXPECT_EQ(RegCloseKey(c), 0);
    EXPECT_EQ(RegCloseKey(c), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStore, BadNamesAndHandlesChangeNothing) {
    HKEY k = Create(u"Good");
    const std::string before = Everything();
    const std::u16string longKey(256, u'k');
    const std::u16string longValue(16384, u'v');
    const std::u16string surrogate(u"a\xDC00");
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7777));
    DWORD d = 1, disposition = 0, size = 4;
    HKEY h = nullptr;
    struct Case {
        const char* Label;
        LONG Result;
        LONG Expected;
    };
    const Case cases[] = {
        {"leading backslash",
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"\\Good\\X", 0, nullptr, 0, 0, nullptr, &h, &disposition),
         ERROR_BAD_PATHNAME},
        {"two backslashes",
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Good\\\\X", 0, nullptr, 0, 0, nullptr, &h, &disposition),
         ERROR_BAD_PATHNAME},
        {"long key name",
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, (u"Good\\" + longKey).c_str(), 0, nullptr, 0, 0, nullptr, &h,
                         &disposition),
         ERROR_INVALID_PARAMETER},
        {"unpaired surrogate", RegCreateKeyExW(k, surrogate.c_str(), 0, nullptr, 0, 0, nullptr, &h, &disposition),
         ERROR_INVALID_PARAMETER},
        {"line break", RegCreateKeyExW(k, u"a\nb", 0, nullptr, 0, 0, nullptr, &h, &disposition),
         ERROR_INVALID_PARAMETER},
        {"long value name", RegSetValueExW(k, longValue.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4),
         ERROR_INVALID_PARAMETER},
        {"value name surrogate", RegSetValueExW(k, surrogate.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4),
         ERROR_INVALID_PARAMETER},
        {"data missing", RegSetValueExW(k, u"x", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER},
        {"bad handle set", RegSetValueExW(bogus, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4),
         ERROR_INVALID_HANDLE},
        {"bad handle open", RegOpenKeyExW(bogus, u"x", 0, 0, &h), ERROR_INVALID_HANDLE},
        {"bad handle query", RegQueryValueExW(bogus, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&d), &size),
         ERROR_INVALID_HANDLE},
        {"bad handle close", RegCloseKey(bogus), ERROR_INVALID_HANDLE},
        {"no result pointer", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Good", 0, 0, nullptr), ERROR_INVALID_PARAMETER},
        {"data without size", RegQueryValueExW(k, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&d), nullptr),
         ERROR_INVALID_PARAMETER},
        {"root deleted", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED},
        {"missing key deleted", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Nope"), ERROR_FILE_NOT_FOUND},
        // Names are data, never SQL.
        {"quote in name", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"x' OR '1'='1", 0, 0, &h), ERROR_FILE_NOT_FOUND},
        {"wildcards in name", RegDeleteValueW(k, u"%"), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) EXPECT_EQ(c.Result, c.Expected) << c.Label;
    EXPECT_EQ(Everything(), before);

    // Odd names that are allowed are stored as they are.
    for (const char16_t* name : {u"x'); DROP TABLE keys; --", u"%_*?", u"back\\slash in value"}) {
        EXPECT_EQ(SetDword(k, name, 3), 0);
        DWORD v = 0;
        size = 4;
        EXPECT_EQ(RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), 0);
        EXPECT_EQ(v, 3u);
    }
    RegCloseKey(k);
}

TEST_F(RegistryStore, EveryCallCanBeMadeToFail) {
    HKEY k = Create(u"Faults");
    ASSERT_EQ(SetDword(k, u"V", 1), 0);
    const std::string before = Everything();
    const std::size_t handles = PlatformTest::OpenHandleCount();
    DWORD d = 2, size = 4, disposition = 0, cch = 8;
    WCHAR name[8];
    HKEY h = nullptr;
    RegFile file;
    const std::vector<std::pair<const char*, std::function<LONG()>>> calls = {
        {"RegOpenKeyExW", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Faults", 0, 0, &h); }},
        {"RegCreateKeyExW", [&] { return RegCreateKeyExW(k, u"New", 0, nullptr, 0, 0, nullptr, &h, &disposition); }},
        {"RegQueryValueExW",
         [&] { return RegQueryValueExW(k, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&d), &size); }},
        {"RegSetValueExW", [&] { return SetDword(k, u"V", 2); }},
        {"RegCloseKey", [&] { return RegCloseKey(k); }},
        {"RegDeleteValueW", [&] { return RegDeleteValueW(k, u"V"); }},
        {"RegDeleteKeyW", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Faults"); }},
        {"RegEnumKeyExW",
         [&] { return RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }},
        {"RegEnumValueW", [&] { return RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }},
        {"RegApplyFile", [&] { return RegApplyFile(file); }},
        {"RegExportKey", [&] { return RegExportKey(k, nullptr, file); }},
    };
    for (const auto& [call, run] : calls) {
        PlatformTest::FailCall(call, ERROR_CANTWRITE);
        SetLastError(0);
        EXPECT_EQ(run(), static_cast<LONG>(ERROR_CANTWRITE)) << call;
        EXPECT_EQ(GetLastError(), ERROR_CANTWRITE) << call;
    }
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
    EXPECT_EQ(Everything(), before);
    RegCloseKey(k);
}

TEST_F(RegistryStore, DamagedDatabaseIsReportedAndLeftAlone) {
    const std::string path = root_.HostPath("registry.db");
    const std::string junk(8192, 'j');
    PlatformTest::SetDeviceRoot(root_.Path());  // nothing open: the next call opens the file below
    {
        std::ofstream out(path, std::ios::binary);
        out << junk;
    }
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"HeadSet", v), ERROR_BADDB);
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, nullptr, 0, 0, nullptr, &h, nullptr), ERROR_BADDB);
    EXPECT_EQ(TestSupport::ReadFileBytes(path), junk);

    // Another program's SQLite database is not taken over either.
    ::unlink(path.c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE mine(x); INSERT INTO mine VALUES(42);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    PlatformTest::SetDeviceRoot(root_.Path());
    EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"HeadSet", v), ERROR_BADDB);
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM mine", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 42);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST_F(RegistryStore, ImportIsAllOrNothing) {
    HKEY k = Create(u"Imp");
    ASSERT_EQ(SetDword(k, u"Keep", 1), 0);
    RegCloseKey(k);
    // A file whose last part fails in the database (a deleted root) changes nothing.
    RegFile file;
    RegFileKey a;
    a.Path = u"Imp\\New";
    RegFileValue v;
    v.Name = u"X";
    v.Type = REG_DWORD;
    v.Data = {1, 0, 0, 0};
    a.Values.push_back(v);
    file.Keys.push_back(a);
    RegFileKey del;
    del.Path = u"Imp";
    RegFileValue dv;
    dv.Name = u"Keep";
    dv.Delete = true;
    del.Values.push_back(dv);
    file.Keys.push_back(del);
    RegFileKey bad;
    bad.Path = u"";
    bad.Delete = true;
    file.Keys.push_back(bad);
    const std::string before = Everything();
    EXPECT_EQ(RegApplyFile(file), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Everything(), before);
    file.Keys.pop_back();
    EXPECT_EQ(RegApplyFile(file), 0);
    DWORD x = 0;
    EXPECT_EQ(ReadDword(u"Imp\\New", u"X", x), 0);
    EXPECT_EQ(x, 1u);
    EXPECT_EQ(ReadDword(u"Imp", u"Keep", x), ERROR_FILE_NOT_FOUND);
}

std::vector<BYTE> WideBytes(const std::u16string& s) {
    const std::string bytes = TestSupport::EncodeUtf16Le(s);
    return {bytes.begin(), bytes.end()};
}

constexpr char16_t kUntouched = u'#';
constexpr DWORD kUnset = 0xC0FFEE;

// Every answer of a value enumeration that meets a name or data too small: the type and the
// data size needed always, the name and its length only when the name fits, the data only
// when both fit. For each type, from the sizes of its one value.
TEST_F(RegistryStore, EnumValueAnswersEveryOutParameterWhateverDoesNotFit) {
    struct Value {
        const char16_t* Name;
        DWORD Type;
        std::vector<BYTE> Data;
    };
    const Value values[] = {
        {u"Test", REG_SZ, WideBytes(std::u16string(u"foobar") + u'\0')},
        {u"Path", REG_EXPAND_SZ, WideBytes(std::u16string(u"%P%") + u'\0')},
        {u"List", REG_MULTI_SZ, WideBytes(std::u16string(u"a\0bc\0\0", 6))},
        {u"Number", REG_DWORD, {1, 2, 3, 4}},
        {u"Wide", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Bytes", REG_BINARY, {0xAA, 0xBB, 0xCC}},
        {u"Nothing", REG_BINARY, {}},
        {u"", REG_SZ, WideBytes(std::u16string(u"d") + u'\0')},  // the default value: a name of 0 characters
    };
    // Room as the name's length or the data's size plus a difference; no data buffer at all.
    struct Case {
        const char* Label;
        int NameRoom;  // characters, beside the name's length
        int DataRoom;  // bytes, beside the data's size
        bool DataBuffer;
        bool SizeOut;  // lpcbData given
        LONG Code;
        bool NameWritten;
        bool DataWritten;
    };
    const Case cases[] = {
        {"both fit", 1, 0, true, true, ERROR_SUCCESS, true, true},
        {"both fit with room to spare", 5, 7, true, true, ERROR_SUCCESS, true, true},
        {"name without room for its terminator", 0, 0, true, true, ERROR_MORE_DATA, false, false},
        {"name too small", -1, 0, true, true, ERROR_MORE_DATA, false, false},
        {"data too small", 1, -1, true, true, ERROR_MORE_DATA, true, false},
        {"both too small", 0, -1, true, true, ERROR_MORE_DATA, false, false},
        {"size only", 1, 0, false, true, ERROR_SUCCESS, true, false},
        {"size only, name too small", 0, 0, false, true, ERROR_MORE_DATA, false, false},
        {"neither data nor size", 1, 0, false, false, ERROR_SUCCESS, true, false},
        {"neither data nor size, name too small", 0, 0, false, false, ERROR_MORE_DATA, false, false},
    };
    for (const Value& v : values) {
        HKEY k = Create(std::u16string(u"Enum\\") + (*v.Name != 0 ? v.Name : u"Default"));
        ASSERT_EQ(RegSetValueExW(k, v.Name, 0, v.Type, v.Data.data(), static_cast<DWORD>(v.Data.size())), 0);
        const std::u16string name(v.Name);
        const auto size = static_cast<int>(v.Data.size());
        for (const Case& c : cases) {
            if (c.DataRoom < 0 && size == 0) continue;  // no room smaller than nothing
            if (c.NameRoom + static_cast<int>(name.size()) < 0) continue;
            SCOPED_TRACE(std::string(c.Label) + ", type " + std::to_string(v.Type));
            const auto nameRoom = static_cast<DWORD>(static_cast<int>(name.size()) + c.NameRoom);
            const auto dataRoom = static_cast<DWORD>(size + c.DataRoom);
            std::vector<char16_t> nameBuffer(nameRoom + 1, kUntouched);
            std::vector<BYTE> dataBuffer(dataRoom + 1, 0xEE);
            DWORD cch = nameRoom, type = kUnset, cb = dataRoom;
            SetLastError(0);
            EXPECT_EQ(RegEnumValueW(k, 0, nameBuffer.data(), &cch, nullptr, &type,
                                    c.DataBuffer ? dataBuffer.data() : nullptr, c.SizeOut ? &cb : nullptr),
                      c.Code);
            if (c.Code != ERROR_SUCCESS) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.Code));
            }
            EXPECT_EQ(type, v.Type);
            if (c.SizeOut) {
                EXPECT_EQ(cb, v.Data.size());
            }
            if (c.NameWritten) {
                EXPECT_EQ(cch, name.size());
                EXPECT_EQ(std::u16string(nameBuffer.data(), name.size() + 1), name + u'\0');
            } else {
                EXPECT_EQ(cch, nameRoom);
                EXPECT_EQ(nameBuffer[0], kUntouched);
            }
            const std::vector<BYTE> written(dataBuffer.begin(), dataBuffer.begin() + size);
            if (c.DataWritten) {
                EXPECT_EQ(written, v.Data);
            } else {
                EXPECT_EQ(written, std::vector<BYTE>(v.Data.size(), 0xEE));
            }
        }
        RegCloseKey(k);
    }

    // The example a caller sizes buffers from: "Test"="foobar" with 3 characters of name room,
    // then with 2 bytes of data room.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Enum\\Test", 0, 0, &k), 0);
    WCHAR name[20];
    BYTE data[20];
    DWORD cch = 3, type = kUnset, cb = 20;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cch, 3u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, 14u);
    cch = 20, type = kUnset, cb = 2;
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(std::u16string(name), u"Test");
    EXPECT_EQ(cch, 4u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(cb, 14u);
    cch = 20, cb = 14;  // the size it was told
    EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, &type, data, &cb), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"foobar");
    // Past the last value nothing is written.
    name[0] = kUntouched, cch = 20, type = kUnset, cb = 20;
    EXPECT_EQ(RegEnumValueW(k, 1, name, &cch, nullptr, &type, data, &cb), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(name[0], kUntouched);
    EXPECT_EQ(cch, 20u);
    EXPECT_EQ(type, kUnset);
    EXPECT_EQ(cb, 20u);
    RegCloseKey(k);
}

TEST_F(RegistryStore, QueryAndEnumKeyAnswerEveryOutParameterWhateverDoesNotFit) {
    HKEY k = Create(u"Sizes\\Tellix");
    const std::vector<BYTE> text = WideBytes(std::u16string(u"foobar") + u'\0');
    ASSERT_EQ(RegSetValueExW(k, u"Text", 0, REG_EXPAND_SZ, text.data(), static_cast<DWORD>(text.size())), 0);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Sizes", 0, 0, &k), 0);

    struct KeyCase {
        DWORD Index;
        DWORD Room;
        LONG Code;
        DWORD CountAfter;
        std::u16string NameAfter;  // the buffer's first characters
    };
    const KeyCase keyCases[] = {
        {0, 7, ERROR_SUCCESS, 6, std::u16string(u"Tellix\0", 7)},
        {0, 300, ERROR_SUCCESS, 6, std::u16string(u"Tellix\0", 7)},
        {0, 6, ERROR_MORE_DATA, 6, u"#"},  // no room for the terminator: buffer and count left
        {0, 1, ERROR_MORE_DATA, 1, u"#"},
        {0, 0, ERROR_MORE_DATA, 0, u"#"},
        {1, 7, ERROR_NO_MORE_ITEMS, 7, u"#"},
    };
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(std::to_string(c.Index) + "/" + std::to_string(c.Room));
        std::vector<char16_t> buffer(310, kUntouched);
        DWORD cch = c.Room, classCch = 5;
        WCHAR cls[5] = {u'#'};
        FILETIME when{1, 1};
        EXPECT_EQ(RegEnumKeyExW(k, c.Index, buffer.data(), &cch, nullptr, cls, &classCch, &when), c.Code);
        EXPECT_EQ(cch, c.CountAfter);
        EXPECT_EQ(std::u16string(buffer.data(), c.NameAfter.size()), c.NameAfter);
        EXPECT_EQ(classCch, c.Code == ERROR_SUCCESS ? 0u : 5u);
        EXPECT_EQ(cls[0], c.Code == ERROR_SUCCESS ? u'\0' : u'#');
        EXPECT_EQ(when.dwLowDateTime, c.Code == ERROR_SUCCESS ? 0u : 1u);
    }
    RegCloseKey(k);

    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Sizes\\Tellix", 0, 0, &k), 0);
    struct QueryCase {
        const char16_t* Name;
        bool DataBuffer;
        DWORD Room;
        LONG Code;
        DWORD TypeAfter;
        DWORD SizeAfter;
        bool DataWritten;
    };
    const QueryCase queryCases[] = {
        {u"Text", true, 14, ERROR_SUCCESS, REG_EXPAND_SZ, 14, true},
        {u"Text", true, 40, ERROR_SUCCESS, REG_EXPAND_SZ, 14, true},
        {u"Text", true, 13, ERROR_MORE_DATA, REG_EXPAND_SZ, 14, false},
        {u"Text", true, 0, ERROR_MORE_DATA, REG_EXPAND_SZ, 14, false},
        {u"Text", false, 0, ERROR_SUCCESS, REG_EXPAND_SZ, 14, false},
        {u"text", false, 3, ERROR_SUCCESS, REG_EXPAND_SZ, 14, false},
        {u"Missing", true, 14, ERROR_FILE_NOT_FOUND, kUnset, 14, false},
        {u"Missing", false, 3, ERROR_FILE_NOT_FOUND, kUnset, 3, false},
    };
    for (const QueryCase& c : queryCases) {
        SCOPED_TRACE(std::to_string(c.Room));
        std::vector<BYTE> buffer(40, 0xEE);
        DWORD type = kUnset, cb = c.Room;
        EXPECT_EQ(RegQueryValueExW(k, c.Name, nullptr, &type, c.DataBuffer ? buffer.data() : nullptr, &cb), c.Code);
        EXPECT_EQ(type, c.TypeAfter);
        EXPECT_EQ(cb, c.SizeAfter);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 14),
                  c.DataWritten ? text : std::vector<BYTE>(14, 0xEE));
    }
    RegCloseKey(k);
}

// Text counted without its terminator is stored with it, whatever follows the counted bytes
// (they are never read). What is stored already reads as it was stored.
TEST_F(RegistryStore, TextSetWithoutItsTerminatorGetsIt) {
    const std::u16string fifteen = u"fifteen letters";
    struct Case {
        const char* Label;
        DWORD Type;
        std::u16string Buffer;  // the caller's characters, a NUL after them
        DWORD Count;            // bytes the caller counts
        std::vector<BYTE> Stored;
        bool ThroughKeyValue;  // RegSetKeyValueW instead of RegSetValueExW
    };
    const Case cases[] = {
        {"REG_SZ counted without its NUL", REG_SZ, fifteen, 30, WideBytes(fifteen + u'\0'), false},
        {"REG_SZ counted with its NUL", REG_SZ, fifteen, 32, WideBytes(fifteen + u'\0'), false},
        {"REG_EXPAND_SZ counted without", REG_EXPAND_SZ, u"%P%", 6, WideBytes(std::u16string(u"%P%\0", 4)), false},
        {"REG_MULTI_SZ counted without", REG_MULTI_SZ, std::u16string(u"a\0b", 3), 6,
         WideBytes(std::u16string(u"a\0b\0", 4)), false},
        {"REG_MULTI_SZ ending in one NUL", REG_MULTI_SZ, std::u16string(u"a\0", 2), 4,
         WideBytes(std::u16string(u"a\0", 2)), false},
        {"through RegSetKeyValueW", REG_SZ, u"abc", 6, WideBytes(std::u16string(u"abc\0", 4)), true},
        {"a character, not a NUL, follows", REG_SZ, u"abcd", 6, WideBytes(std::u16string(u"abc\0", 4)), false},
        {"odd count", REG_SZ, u"abc", 5, {'a', 0, 'b', 0, 'c'}, false},
        {"nothing counted", REG_SZ, u"abc", 0, {}, false},
        {"binary is bytes", REG_BINARY, u"ab", 4, WideBytes(u"ab"), false},
        {"a DWORD is bytes", REG_DWORD, u"ab", 4, WideBytes(u"ab"), true},
    };
    HKEY k = Create(u"Terminators");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::u16string buffer = c.Buffer + u'\0';
        const auto* bytes = reinterpret_cast<const BYTE*>(buffer.data());
        const LONG r = c.ThroughKeyValue
                           ? RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Terminators", u"v", c.Type, bytes, c.Count)
                           : RegSetValueExW(k, u"v", 0, c.Type, bytes, c.Count);
        ASSERT_EQ(r, 0);
        std::vector<BYTE> data(64, 0xEE);
        DWORD type = 0, cb = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExW(k, u"v", nullptr, &type, data.data(), &cb), 0);
        data.resize(cb);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(data, c.Stored);
    }
    RegCloseKey(k);
}

// Calls that fail leave the caller's handle, disposition and the registry as they were; a
// null sub-key is no way to name the key itself.
TEST_F(RegistryStore, FailedCallsLeaveOutParametersAndTheRegistryAlone) {
    HKEY k = Create(u"Kept\\Below");
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, 0, &k), 0);
    HKEY gone = Create(u"Gone");
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Gone"), 0);
    const std::string before = Everything();
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7777));
    const HKEY sentinel = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x5A5A0));
    HKEY h = sentinel;
    DWORD disposition = kUnset, reserved = 0, cch = 8, cb = 8;
    WCHAR name[8];
    BYTE data[8];
    struct Case {
        const char* Label;
        std::function<LONG()> Call;
        LONG Code;
    };
    const Case cases[] = {
        {"open below no key", [&] { return RegOpenKeyExW(nullptr, u"Kept", 0, 0, &h); }, ERROR_INVALID_HANDLE},
        {"open below a bad handle", [&] { return RegOpenKeyExW(bogus, u"Kept", 0, 0, &h); }, ERROR_INVALID_HANDLE},
        {"open a missing key", [&] { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Nope", 0, 0, &h); },
         ERROR_FILE_NOT_FOUND},
        {"open a bad path", [&] { return RegOpenKeyExW(k, u"\\Below", 0, 0, &h); }, ERROR_BAD_PATHNAME},
        {"open below a deleted key", [&] { return RegOpenKeyExW(gone, nullptr, 0, 0, &h); }, ERROR_KEY_DELETED},
        {"create below no key",
         [&] { return RegCreateKeyExW(nullptr, u"X", 0, nullptr, 0, 0, nullptr, &h, &disposition); },
         ERROR_INVALID_HANDLE},
        {"create a bad path",
         [&] { return RegCreateKeyExW(k, u"a\\\\b", 0, nullptr, 0, 0, nullptr, &h, &disposition); },
         ERROR_BAD_PATHNAME},
        {"create below a deleted key",
         [&] { return RegCreateKeyExW(gone, u"X", 0, nullptr, 0, 0, nullptr, &h, &disposition); }, ERROR_KEY_DELETED},
        {"delete a null sub-key", [&] { return RegDeleteKeyW(k, nullptr); }, ERROR_INVALID_PARAMETER},
        {"delete a null sub-key of the root", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"query with a reserved word", [&] { return RegQueryValueExW(k, u"x", &reserved, nullptr, data, &cb); },
         ERROR_INVALID_PARAMETER},
        {"enumerate values with a reserved word",
         [&] { return RegEnumValueW(k, 0, name, &cch, &reserved, nullptr, data, &cb); }, ERROR_INVALID_PARAMETER},
        {"enumerate keys with a reserved word",
         [&] { return RegEnumKeyExW(k, 0, name, &cch, &reserved, nullptr, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"enumerate keys with a class buffer and no count",
         [&] { return RegEnumKeyExW(k, 0, name, &cch, nullptr, name, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        std::fill(std::begin(name), std::end(name), kUntouched);
        SetLastError(0);
        EXPECT_EQ(c.Call(), c.Code);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.Code));
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(disposition, kUnset);
        EXPECT_EQ(cch, 8u);
        EXPECT_EQ(cb, 8u);
        EXPECT_EQ(name[0], kUntouched);
    }
    EXPECT_EQ(Everything(), before);

    // An empty sub-key is the key itself, and it goes with what is below it.
    EXPECT_EQ(RegDeleteKeyW(k, u""), 0);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept\\Below", 0, 0, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Kept", 0, 0, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(h, sentinel);
    RegCloseKey(k);
    RegCloseKey(gone);
}

}  // namespace

namespace {

// Runs SQL on a database file of the test's own making.
void MakeDatabase(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::int64_t SqlInt(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    std::int64_t out = -1;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (sqlite3_step(s) == SQLITE_ROW) out = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

std::uintmax_t SizeOr0(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// The first layout of the store: every key row with its whole folded path.
const char kLayout1[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name TEXT NOT NULL,"
    "  path_fold TEXT NOT NULL UNIQUE);"
    "CREATE INDEX keys_by_parent ON keys(parent, path_fold);"
    "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE, name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name_fold)) WITHOUT ROWID;"
    "CREATE TABLE changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL, path_fold TEXT NOT NULL,"
    "  value_fold TEXT, data BLOB);"
    "INSERT INTO keys VALUES(1, NULL, '', '');"
    "INSERT INTO keys VALUES(2, 1, 'SOFTWARE', 'software');"
    "INSERT INTO keys VALUES(3, 2, 'ZNK', 'software\\znk');"
    "INSERT INTO keys VALUES(4, 3, 'Tellixer', 'software\\znk\\tellixer');"
    "INSERT INTO keys VALUES(5, 2, 'Caf\xC3\xA9', 'software\\caf\xC3\xA9');"
    "UPDATE sqlite_sequence SET seq=40 WHERE name='keys';"  // keys 6 to 40 were deleted
    "INSERT INTO vals VALUES(4, 'OutputType', 'outputtype', 4, x'03000000');"
    "INSERT INTO vals VALUES(2, 'Top', 'top', 4, x'07000000');"
    "PRAGMA user_version=1;";

}  // namespace

TEST_F(RegistryStore, KeysGoNoDeeperThan512LevelsAndTakeSpaceByTheirOwnName) {
    std::u16string path;
    for (int i = 0; i < 512; ++i)
        path += (i > 0 ? u"\\" : u"") + std::u16string(200, static_cast<char16_t>(u'a' + i % 26));
    HKEY deep = Create(path);
    ASSERT_NE(deep, nullptr);
    ASSERT_EQ(SetDword(deep, u"Depth", 512), 0);
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(deep, u"one", 0, nullptr, 0, 0, nullptr, &h, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (path + u"\\one").c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExW(deep, u"one", 0, 0, &h), ERROR_INVALID_PARAMETER);
    RegCloseKey(deep);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(path.c_str(), u"Depth", v), 0);
    EXPECT_EQ(v, 512u);

    // Each level stores its own 200-character name: some hundreds of kilobytes in all, where
    // whole paths would take tens of megabytes.
    const std::uintmax_t bytes = SizeOr0(root_.HostPath("registry.db")) + SizeOr0(root_.HostPath("registry.db-wal"));
    EXPECT_LT(bytes, 4u << 20) << bytes;

    RegFile all;
    ASSERT_EQ(RegExportKey(HKEY_LOCAL_MACHINE, nullptr, all), 0);
    ASSERT_FALSE(all.Keys.empty());
    EXPECT_EQ(std::count_if(all.Keys.begin(), all.Keys.end(), [&](const RegFileKey& k) { return k.Path == path; }), 1);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.substr(0, 200).c_str()), 0);
    EXPECT_EQ(ReadDword(path.c_str(), u"Depth", v), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, AFirstLayoutDatabaseIsMovedOnceAndReadsTheSame) {
    const std::string path = root_.HostPath("registry.db");
    PlatformTest::SetDeviceRoot(root_.Path());  // nothing open: the next call opens the file below
    MakeDatabase(path, kLayout1);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"software\\ZNK\\TELLIXER", u"outputtype", v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(ReadDword(u"SOFTWARE", u"Top", v), 0);
    EXPECT_EQ(v, 7u);
    HKEY sw = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, 0, &sw), 0);
    char16_t name[64];
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(sw, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
        names.emplace_back(name, cch);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Caf\u00E9", u"ZNK"}));
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyExW(sw, u"Caf\u00E9\\New", 0, nullptr, 0, 0, nullptr, &made, nullptr), 0);
    RegCloseKey(made);
    RegCloseKey(sw);
    PlatformTest::SetDeviceRoot(root_.Path());  // closed: the file can be read from outside

    EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), 2);
    EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM pragma_table_info('keys') WHERE name='path_fold'"), 0);
    EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM keys"), 6);
    EXPECT_GT(SqlInt(path, "SELECT id FROM keys WHERE name='New'"), 40);  // ids of deleted keys stay unused
    // Moved once: opening it again changes nothing.
    const std::string moved = TestSupport::ReadFileBytes(path);
    EXPECT_EQ(ReadDword(u"software\\ZNK\\TELLIXER", u"outputtype", v), 0);
    PlatformTest::SetDeviceRoot(root_.Path());
    EXPECT_EQ(TestSupport::ReadFileBytes(path), moved);
}

TEST_F(RegistryStore, AMoveThatCannotFinishLeavesTheFirstLayoutAsItWas) {
    const std::string path = root_.HostPath("registry.db");
    PlatformTest::SetDeviceRoot(root_.Path());
    // Two keys under one parent whose own names fold alike: the new layout cannot hold both.
    const std::string sql = std::string(kLayout1) + "INSERT INTO keys VALUES(6, 2, 'znk', 'software\\other\\znk');";
    MakeDatabase(path, sql.c_str());
    const std::string before = TestSupport::ReadFileBytes(path);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"SOFTWARE", u"Top", v), ERROR_BADDB);
    PlatformTest::SetDeviceRoot(root_.Path());
    EXPECT_EQ(TestSupport::ReadFileBytes(path), before);
    EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), 1);
    EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM keys"), 6);
}

TEST_F(RegistryStore, AnotherProgramsDatabaseIsLeftByteForByte) {
    const std::string path = root_.HostPath("registry.db");
    const char* const others[] = {
        "CREATE TABLE mine(x); INSERT INTO mine VALUES(42);",
        // Our table names, another program's layout number.
        "CREATE TABLE keys(a); CREATE TABLE vals(b); CREATE TABLE changes(c); PRAGMA user_version=9;",
        "PRAGMA user_version=1; CREATE TABLE keys(id);",
    };
    for (const char* sql : others) {
        SCOPED_TRACE(sql);
        PlatformTest::SetDeviceRoot(root_.Path());
        ::unlink(path.c_str());
        MakeDatabase(path, sql);
        const std::string before = TestSupport::ReadFileBytes(path);
        ASSERT_EQ(before.substr(18, 2), std::string("\x01\x01"));  // a rollback-journal file
        DWORD v = 0;
        EXPECT_EQ(ReadDword(u"System\\State\\Hardware", u"HeadSet", v), ERROR_BADDB);
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"X", 0, nullptr, 0, 0, nullptr, &h, nullptr), ERROR_BADDB);
        PlatformTest::SetDeviceRoot(root_.Path());
        EXPECT_EQ(TestSupport::ReadFileBytes(path), before);
        EXPECT_FALSE(TestSupport::FileExists(path + "-wal"));
    }
}

TEST_F(RegistryStore, SetKeyValueMakesKeyAndValueTogetherOrNeither) {
    const DWORD one = 1;
    const std::string before = Everything();
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"New\\Deep", u"a\nb", REG_SZ, u"x", 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"New\\\\Deep", u"v", REG_DWORD, &one, 4), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"New\\Deep", u"v", REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Everything(), before);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, 0, &h), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"New\\Deep", u"v", REG_DWORD, &one, 4), 0);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"New\\Deep", u"V", v), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, 0, &h), 0);
    const DWORD two = 2;
    EXPECT_EQ(RegSetKeyValueW(h, nullptr, u"Here", REG_DWORD, &two, 4), 0);  // in the key itself
    RegCloseKey(h);
    EXPECT_EQ(ReadDword(u"New", u"Here", v), 0);
    EXPECT_EQ(v, 2u);
}

namespace {

// A write batch: the thread's writes are seen by it at once and by any other connection to
// the database (what another process has) only at the commit, all together; a failed write
// in it is undone alone; a batch closed without its commit leaves nothing.
TEST_F(RegistryStore, WriteBatchIsSeenWholeAtItsCommitOrNotAtAll) {
    const std::string path = root_.HostPath("registry.db");
    const char* const countKeys = "SELECT count(*) FROM keys WHERE name IN ('Batch', 'Inner')";
    const char* const countValues =
        "SELECT count(*) FROM vals v JOIN keys k ON v.key=k.id WHERE k.name IN ('Batch', 'Inner')";
    const std::string before = Everything();
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        {
            Platform::RegistryWriteBatch batch;
            ASSERT_TRUE(batch.IsOpen());
            HKEY k = Create(u"Batch");
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(SetDword(k, u"A", 1), 0);
            PlatformTest::FailCall("RegSetValueExW", ERROR_CANTWRITE, PlatformTest::FaultMode::Nth, 1);
            EXPECT_EQ(SetDword(k, u"B", 2), static_cast<LONG>(ERROR_CANTWRITE));  // fails alone
            PlatformTest::ClearFaults();
            EXPECT_EQ(SetDword(k, u"C", 3), 0);  // and the batch goes on
            // A write that fails in the store, and the batch goes on too.
            EXPECT_EQ(RegDeleteValueW(k, u"Nope"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
            EXPECT_EQ(RegSetKeyValueW(k, u"Inner", u"D", REG_DWORD, "\4\0\0\0", 4), 0);
            RegCloseKey(k);
            DWORD v = 0;
            EXPECT_EQ(ReadDword(u"Batch", u"C", v), 0);  // the thread sees its own writes
            EXPECT_EQ(v, 3u);
            EXPECT_EQ(ReadDword(u"Batch\\Inner", u"D", v), 0);
            EXPECT_EQ(SqlInt(path, countKeys), 0);  // nobody else does, yet
            EXPECT_EQ(SqlInt(path, countValues), 0);
            EXPECT_EQ(batch.Close(commit), 0);
        }
        EXPECT_EQ(SqlInt(path, countKeys), commit ? 2 : 0);
        EXPECT_EQ(SqlInt(path, countValues), commit ? 3 : 0);  // A, C and Inner's D; not B
        DWORD v = 0;
        EXPECT_EQ(ReadDword(u"Batch", u"A", v), commit ? 0 : static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(ReadDword(u"Batch", u"B", v), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        if (!commit) {
            EXPECT_EQ(Everything(), before);
        }
    }
}

// A batch holds the registry for the process's other threads until it closes; they then see
// all of it. Nested batches commit with the outermost, and an inner one closed without its
// commit rolls back the whole.
TEST_F(RegistryStore, WriteBatchKeepsOtherThreadsOutAndNests) {
    std::atomic<bool> closed{false};
    std::atomic<LONG> seen{-1};
    DWORD seenValue = 0;
    std::thread reader;
    {
        Platform::RegistryWriteBatch outer;
        HKEY k = Create(u"Batch");
        ASSERT_EQ(SetDword(k, u"A", 1), 0);
        RegCloseKey(k);
        reader = std::thread([&] {
            DWORD v = 0;
            const LONG r = ReadDword(u"Batch", u"A", v);
            EXPECT_TRUE(closed.load());  // it waited for the close
            seenValue = v;
            seen = r;
        });
        {
            Platform::RegistryWriteBatch inner;
            HKEY j = Create(u"Batch\\Inner");
            EXPECT_EQ(SetDword(j, u"B", 2), 0);
            RegCloseKey(j);
        }  // commits nothing yet
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(seen.load(), -1);
        closed = true;
    }
    reader.join();
    EXPECT_EQ(seen.load(), 0);
    EXPECT_EQ(seenValue, 1u);
    DWORD v = 0;
    EXPECT_EQ(ReadDword(u"Batch\\Inner", u"B", v), 0);
    {
        Platform::RegistryWriteBatch outer;
        HKEY k = Create(u"Second");
        RegCloseKey(k);
        Platform::RegistryWriteBatch inner;
        EXPECT_EQ(inner.Close(false), 0);
    }
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Second", 0, 0, &h), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegEndWriteBatch(TRUE), static_cast<LONG>(ERROR_INVALID_PARAMETER));  // no batch open
}

}  // namespace
