// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-reg as people and scripts use it, registry files through it, and a writer
// killed in the middle of its writes.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Platform/registry/RegistryFile.h"
#include "dormivo/Registry.h"
#include "tests/registry/RegToolFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using TestSupport::ProcessResult;

class RegistryTool : public RegToolFixture {
  protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = root_.HostPath(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Everything under HKLM, as the tool exports it.
    std::string Snapshot() {
        const ProcessResult r = Reg({"export", "HKLM", "-", "--format", "utf8"});
        EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
        return r.Stdout;
    }
};

// In the order and form an export writes it.
const char kAllTypes[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trip]\r\n"
    "@=\"default\"\r\n"
    "\"Binary\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f\r\n"
    "\"Custom\"=hex(4d2):ff\r\n"
    "\"Dword\"=dword:deadbeef\r\n"
    "\"Expand\"=hex(2):25,00,50,00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
    "\"Sz\"=\"quote \\\" and backslash \\\\ and caf\xC3\xA9\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trip\\Child Key]\r\n"
    "\"Deep\"=dword:00000001\r\n"
    "\r\n";

TEST_F(RegistryTool, ImportExportRoundTripInEveryFormat) {
    Ok({"import", Write("all.reg", kAllTypes)});
    const std::string unicode = root_.HostPath("unicode.reg");
    Ok({"export", "HKLM\\Software\\Trip", unicode});
    const std::string exported = TestSupport::ReadFileBytes(unicode);
    ASSERT_EQ(exported.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(TestSupport::Narrow(TestSupport::DecodeUtf16Le(exported.substr(2))), kAllTypes);

    for (const char* format : {"unicode", "utf8", "regedit4"}) {
        SCOPED_TRACE(format);
        const std::string file = root_.HostPath(std::string("out.") + format + ".reg");
        Ok({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\trip", file, "--format", format});
        Ok({"delete", "HKLM\\Software\\Trip"});
        EXPECT_NE(Reg({"query", "HKLM\\Software\\Trip"}).ExitCode, 0);
        Ok({"import", file});
        const std::string again = root_.HostPath("again.reg");
        Ok({"export", "HKLM\\Software\\Trip", again, "-y"});
        EXPECT_EQ(TestSupport::ReadFileBytes(again), exported);
    }
}

TEST_F(RegistryTool, BadFilesChangeNothingAndNameTheLine) {
    Ok({"import", Write("all.reg", kAllTypes)});
    const std::string before = Snapshot();
    struct Case {
        std::string Bytes;
        unsigned Line;
    };
    const std::string head = "Windows Registry Editor Version 5.00\n\n";
    // Good lines first: they must not be applied either.
    const std::string good =
        head + "[HKLM\\Software\\Trip]\n\"Dword\"=dword:00000002\n[-HKLM\\Software\\Trip\\Child Key]\n";
    const Case cases[] = {
        {good + "\"Bad\"=dword:xyz\n", 6},
        {good + "[HKLM\\Software\\Trip]\n\"Multi\"=hex(7):61,00,\\\n  6g\n", 8},
        {good + "\"v\"=\"unterminated\n", 6},
        {"REGEDIT5\n", 1},
        {head + "[HKEY_CURRENT_USER\\Software]\n", 3},
        // Lines registry editors drop: never stored as something else.
        {good + "[HKLM\\Software\\Trip]\n\"Split\"=hex:01,0\\\n  2\n", 7},
        {good + "[HKLM\\Software\\Trip]\n\"Lead\"=hex:01,\\\n  ,02\n", 8},
        {good + "[HKLM\\Software\\Trip]\n\"Lone\"=hex(2):25,00,\\\n\\\n  00,00\n", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bytes);
        const std::string file = Write("bad.reg", c.Bytes);
        const ProcessResult r = Reg({"import", file});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Stderr.find(file + ":" + std::to_string(c.Line) + ": "), std::string::npos) << r.Stderr;
        EXPECT_NE(r.Stderr.find("nothing was imported"), std::string::npos) << r.Stderr;
        EXPECT_EQ(Snapshot(), before);
    }
    const ProcessResult missing = Reg({"import", root_.HostPath("no-such.reg")});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_NE(missing.Stderr.find("cannot read"), std::string::npos);
}

// Files that registry editors read, as the registry then holds them.
TEST_F(RegistryTool, ImportsWhatEditorsReadAsTheyStoreIt) {
    struct Case {
        std::string Bytes;
        const char* Printed;  // the value's line in a query
    };
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\Read]\r\n";
    const Case cases[] = {
        {head + "\"v\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00,\r\n",
         "\"v\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00"},
        {head + "\"v\"=hex(2):25,00,50,00,25,00\r\n", "\"v\"=hex(2):25,00,50,00,25,00,00,00"},
        {"REGEDIT4\r\n\r\n[HKLM\\Read]\r\n\"v\"=hex(7):61,00,62", "\"v\"=hex(7):61,00,00,00,62,00,00,00"},
        {head + "\"v\"=hex:01,\\\r\n  02,\\", "\"v\"=hex:01,02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bytes);
        Ok({"import", Write("read.reg", c.Bytes)});
        const ProcessResult r = Reg({"query", "HKLM\\Read", "-v", "v"});
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(r.Stdout, std::string("[HKEY_LOCAL_MACHINE\\Read]\n") + c.Printed + "\n");
    }
}

TEST_F(RegistryTool, AddQueryDelete) {
    struct Add {
        std::vector<std::string> Args;
        const char* Printed;
    };
    const Add adds[] = {
        {{"-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"}, "\"HeadSet\"=dword:00000001"},
        {{"-v", "Mask", "-t", "reg_dword", "-d", "0xC"}, "\"Mask\"=dword:0000000c"},
        {{"-v", "Big", "-t", "REG_QWORD", "-d", "0x1122334455667788"}, "\"Big\"=hex(b):88,77,66,55,44,33,22,11"},
        {{"-v", "Bin", "-t", "REG_BINARY", "-d", "0a,1B ff"}, "\"Bin\"=hex:0a,1b,ff"},
        {{"-v", "Name", "-d", "caf\xC3\xA9 \"x\""}, "\"Name\"=\"caf\xC3\xA9 \\\"x\\\"\""},
        {{"-v", "List", "-t", "REG_MULTI_SZ", "-d", "a\\0b"}, "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
        {{"-v", "Path", "-t", "REG_EXPAND_SZ", "-d", "%R%"}, "\"Path\"=hex(2):25,00,52,00,25,00,00,00"},
        {{"-ve", "-d", "dflt"}, "@=\"dflt\""},
    };
    for (const Add& a : adds) {
        std::vector<std::string> args{"add", "HKLM\\Tool\\Key"};
        args.insert(args.end(), a.Args.begin(), a.Args.end());
        Ok(args);
        std::vector<std::string> query{"query", "hklm\\tool\\key\\"};
        query.insert(query.end(), a.Args.begin(), a.Args.begin() + (a.Args[0] == "-ve" ? 1 : 2));
        const ProcessResult r = Reg(query);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(r.Stdout, std::string("[HKEY_LOCAL_MACHINE\\Tool\\Key]\n") + a.Printed + "\n");
    }
    // The value is there for the system as well.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tool\\Key", 0, 0, &h), 0);
    DWORD v = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(h, u"HeadSet", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(v, 1u);
    RegCloseKey(h);

    Ok({"add", "HKLM\\Tool\\Key\\Sub"});
    ProcessResult r = Reg({"query", "HKLM\\Tool"});
    EXPECT_EQ(r.Stdout, "[HKEY_LOCAL_MACHINE\\Tool]\n\n[HKEY_LOCAL_MACHINE\\Tool\\Key]\n");
    r = Reg({"query", "HKLM\\Tool", "-s"});
    EXPECT_NE(r.Stdout.find("[HKEY_LOCAL_MACHINE\\Tool\\Key\\Sub]\n"), std::string::npos);
    EXPECT_NE(r.Stdout.find("\"HeadSet\"=dword:00000001\n"), std::string::npos);

    Ok({"delete", "HKLM\\Tool\\Key", "-v", "headset"});
    r = Reg({"query", "HKLM\\Tool\\Key", "-v", "HeadSet"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find("not found"), std::string::npos);
    Ok({"delete", "HKLM\\Tool", "-f"});
    EXPECT_EQ(Reg({"query", "HKLM\\Tool\\Key\\Sub"}).ExitCode, 1);
}

TEST_F(RegistryTool, BadCommandLinesAreRefusedClearly) {
    const std::string existing = Write("exists.reg", "keep me");
    // 2: the command line cannot be read; 1: the command refused what it was given.
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
        int Code = 1;
    };
    const Case cases[] = {
        {{}, "no command", 2},
        {{"frobnicate"}, "unknown command", 2},
        {{"query"}, "KEY is required", 2},
        {{"query", "HKLM", "extra"}, "not expected: extra", 2},
        {{"query", "HKCU\\Software"}, "must start with HKLM"},
        {{"query", "HKLM\\A\\\\B"}, "empty key name"},
        {{"query", "HKLM\\Nope"}, "not found"},
        {{"add", "HKLM\\A", "-v"}, "-v: 1 required NAME missing", 2},
        {{"add", "HKLM\\A", "-t", "REG_DWORD"}, "need -v"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_WORD", "-d", "1"}, "unknown type"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_DWORD", "-d", "4294967296"}, "32-bit number"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_DWORD", "-d", "-1"}, "32-bit number"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_QWORD", "-d", "0x"}, "64-bit number"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_BINARY", "-d", "abc"}, "two digits"},
        {{"add", "HKLM\\A", "-v", "x", "-t", "REG_BINARY", "-d", "zz"}, "\"zz\" is not a byte"},
        {{"add", "HKLM\\A", "-v", "x", "-v", "y"}, "once", 2},
        {{"add", "HKLM\\A", "-s"}, "not expected: -s", 2},
        {{"delete", "HKLM"}, "itself cannot be deleted"},
        {{"delete", "HKLM\\Nope"}, "not found"},
        {{"delete", "HKLM\\SOFTWARE", "-v", "Nope"}, "not found"},
        {{"export", "HKLM", existing}, "already exists"},
        {{"export", "HKLM", "-", "--format", "xml"}, "unknown format"},
        {{"query", "HKLM", "--bogus"}, "not expected: --bogus", 2},
        {{"--version", "extra"}, "--version goes alone", 2},
        {{"add", "--", "HKLM\\A", "-v", "y", "-d", "1"}, "not expected: -v y -d 1 (", 2},
    };
    const std::string before = Snapshot();
    for (const Case& c : cases) {
        const ProcessResult r = Reg(c.Args);
        EXPECT_EQ(r.ExitCode, c.Code) << c.Says;
        EXPECT_EQ(r.Stderr.rfind("dormivo-reg: ", 0), 0u) << r.Stderr;
        EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
        EXPECT_EQ(r.Stdout, "");
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(TestSupport::ReadFileBytes(existing), "keep me");

    const ProcessResult help = Reg({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    for (const char* word :
         {"query", "add", "delete", "import", "export", "REG_DWORD", "REGEDIT4", "DORMIVO_ROOT", "-y"}) {
        EXPECT_NE(help.Stdout.find(word), std::string::npos) << word;
    }
}

TEST_F(RegistryTool, KillDuringWritesLeavesAWholeDatabase) {
    const auto readCounter = [] {
        DWORD v = 0, size = 4;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Crash", 0, 0, &h) != 0) return DWORD{0};
        if (RegQueryValueExW(h, u"Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != 0) v = 0;
        RegCloseKey(h);
        return v;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const DWORD start = readCounter();
        const std::vector<std::string> writer =
            TestSupport::ProgramCommand({TestSupport::BinPath("test_registry_writer")});
        std::vector<char*> writerArgs;
        for (const std::string& word : writer) writerArgs.push_back(const_cast<char*>(word.c_str()));
        writerArgs.push_back(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execv(writerArgs[0], writerArgs.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readCounter() < start + 3 + static_cast<DWORD>(round) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(root_.HostPath("registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
        sqlite3_finalize(s);
        sqlite3_close(db);

        // Each round's transaction is all in or all out.
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Crash\\Tx", 0, 0, &h), 0);
        DWORD values[4] = {};
        for (int i = 0; i < 4; ++i) {
            const char16_t name[2] = {static_cast<char16_t>(u'A' + i), 0};
            DWORD size = 4;
            ASSERT_EQ(RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&values[i]), &size), 0);
        }
        EXPECT_EQ(values[1], values[0]);
        EXPECT_EQ(values[2], values[0]);
        EXPECT_EQ(values[3], values[0]);
        std::vector<BYTE> blob(64 * 1024 + 1);
        DWORD size = static_cast<DWORD>(blob.size());
        ASSERT_EQ(RegQueryValueExW(h, u"Blob", nullptr, nullptr, blob.data(), &size), 0);
        ASSERT_EQ(size, 64u * 1024u);
        blob.resize(size);
        EXPECT_EQ(blob, std::vector<BYTE>(size, static_cast<BYTE>(values[0])));
        RegCloseKey(h);
        const DWORD counter = readCounter();
        EXPECT_TRUE(counter == values[0] || counter + 1 == values[0]) << counter << " " << values[0];
    }
}

TEST_F(RegistryTool, NamesThatCannotBeStoredAndFailedAddsChangeNothing) {
    Ok({"add", "HKLM\\T", "-v", "A", "-d", "kept"});
    const std::string before = Snapshot();
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
    };
    const Case cases[] = {
        // Value names are refused as key names are, never turned into U+FFFD.
        {{"add", "HKLM\\T", "-v", "\xff", "-d", "A"}, "is not valid UTF-8 text"},
        {{"add", "HKLM\\T", "-v", "\xfe", "-d", "B"}, "is not valid UTF-8 text"},
        {{"delete", "HKLM\\T", "-v", "\x80"}, "is not valid UTF-8 text"},
        {{"query", "HKLM\\T", "-v", "\xc3"}, "is not valid UTF-8 text"},
        {{"add", "HKLM\\\xff", "-v", "A", "-d", "x"}, "is not valid UTF-8 text"},
        // One add is one transaction: a value that cannot be set leaves no key behind.
        // Each with its reason.
        {{"add", "HKLM\\New\\Deep", "-v", "a\nb", "-d", "x"},
         "cannot set value \"a\\nb\" in HKEY_LOCAL_MACHINE\\New\\Deep: name holds a line break"},
        {{"add", "HKLM\\T\\New", "-v", std::string(120000, 'v'), "-d", "x"},
         "...\" in HKEY_LOCAL_MACHINE\\T\\New: name too long"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Reg(c.Args);
        EXPECT_EQ(r.ExitCode, 1) << c.Says;
        EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_EQ(Reg({"query", "HKLM\\New"}).ExitCode, 1);

    // A NUL in a name is refused at import, naming its line.
    const std::string head = "Windows Registry Editor Version 5.00\n\n";
    const std::pair<std::string, const char*> files[] = {
        {head + "[HKLM\\T\\A" + std::string(1, '\0') + "B]\n", ":3: "},
        {head + "[HKLM\\T]\n\"x" + std::string(1, '\0') + "y\"=dword:1\n", ":4: "},
    };
    for (const auto& [bytes, line] : files) {
        const std::string file = Write("nul.reg", bytes);
        const ProcessResult r = Reg({"import", file});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_NE(r.Stderr.find(file + line), std::string::npos) << r.Stderr;
        EXPECT_NE(r.Stderr.find("NUL"), std::string::npos) << r.Stderr;
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(RegistryTool, AListingNeverEndsEarlyWithoutAnError) {
    Ok({"add", "HKLM\\T\\Sub", "-v", "A", "-d", "x"});
    PlatformTest::SetDeviceRoot(root_.Path());  // closed: the file is changed from outside
    // A name no version of the tool accepts, written straight into the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.HostPath("registry.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE keys SET name='S'||char(0)||'ub', name_fold='s'||char(0)||'ub' WHERE name='Sub'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", "HKLM\\T", "-s"}, std::vector<std::string>{"query", "HKLM\\T"},
          std::vector<std::string>{"export", "HKLM", "-", "--format", "utf8"}}) {
        const ProcessResult r = Reg(args);
        EXPECT_EQ(r.ExitCode, 1) << args[0] << ": " << r.Stdout;
        EXPECT_NE(r.Stderr.find("NUL"), std::string::npos) << r.Stderr;
    }
}

// Programs started together on a new device root: each one either makes the database with
// its default image in one transaction or waits for the one that does, and sees all of it.
TEST_F(RegistryTool, ProgramsStartedTogetherOnANewRootAllSucceed) {
    constexpr int kRounds = 8, kWriters = 4, kReaders = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string dir = root_.HostPath("r" + std::to_string(round));
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kWriters + kReaders; ++i) {
            const std::string out = dir + "/out" + std::to_string(i);
            const std::string reg = TestSupport::BinPath("dormivo-reg");
            const std::string key = "HKLM\\Race\\K" + std::to_string(i);
            const std::vector<std::string> command = TestSupport::ProgramCommand(
                i < kWriters
                    ? std::vector<std::string>{reg, "add", key, "-v", "V", "-t", "REG_DWORD", "-d", "1"}
                    : std::vector<std::string>{reg, "query", "HKLM\\System\\State\\Hardware", "-v", "Bluetooth"});
            std::vector<char*> args;
            for (const std::string& word : command) args.push_back(const_cast<char*>(word.c_str()));
            args.push_back(nullptr);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::setenv("DORMIVO_ROOT", dir.c_str(), 1);
                const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::execv(args[0], args.data());
                ::_exit(127);
            }
            pids.push_back(pid);
        }
        for (int i = 0; i < static_cast<int>(pids.size()); ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
            const std::string out = TestSupport::ReadFileBytes(dir + "/out" + std::to_string(i));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i << ": " << out;
            if (i >= kWriters) {
                EXPECT_NE(out.find("\"Bluetooth\"=dword:00000000"), std::string::npos) << out;
            }
        }
        PlatformTest::SetDeviceRoot(dir);
        for (int i = 0; i < kWriters; ++i) {
            HKEY h = nullptr;
            const std::u16string key = u"Race\\K" + TestSupport::Widen(std::to_string(i));
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &h), 0) << i;
            RegCloseKey(h);
        }
        PlatformTest::SetDeviceRoot(root_.Path());
    }
}

// Opens that found their key a moment ago answer from memory; a write by any process in
// between makes the next open look again.
TEST_F(RegistryTool, AnOpenSeesKeysThatAnotherProcessDeletedOrMadeAgain) {
    const auto read = [](const char16_t* path, DWORD& v) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0, &h);
        if (r != 0) return r;
        DWORD size = 4;
        r = RegQueryValueExW(h, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(h);
        return r;
    };
    Ok({"add", "HKLM\\A\\B", "-v", "V", "-t", "REG_DWORD", "-d", "1"});
    DWORD v = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(read(u"A\\B", v), 0);
        EXPECT_EQ(v, 1u);
    }
    HKEY held = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, 0, &held), 0);
    Ok({"delete", "HKLM\\A"});
    EXPECT_EQ(read(u"A\\B", v), ERROR_FILE_NOT_FOUND);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(held, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
    RegCloseKey(held);
    Ok({"add", "HKLM\\A\\B", "-v", "V", "-t", "REG_DWORD", "-d", "2"});
    ASSERT_EQ(read(u"A\\B", v), 0);
    EXPECT_EQ(v, 2u);
    // And this process's own deletes.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"A\\B"), 0);
    EXPECT_EQ(read(u"A\\B", v), ERROR_FILE_NOT_FOUND);
}

// Values read a moment ago, and keys and values found missing, answer from memory too; every
// kind of write, by another process or by this one, makes the next read look again. Each
// step reads twice, so that the second read is the remembered answer.
TEST_F(RegistryTool, RememberedAnswersGiveWayToEveryKindOfWrite) {
    const auto query = [](DWORD& v, DWORD& type) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\D", 0, 0, &h);
        if (r != 0) return r;
        DWORD size = sizeof v;
        v = 0;
        r = RegQueryValueExW(h, u"V", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(h);
        return r;
    };
    struct Step {
        const char* What;
        std::function<void()> Write;
        bool KeyThere;  // a missing key and a missing value are both ERROR_FILE_NOT_FOUND
        LONG Result;
        DWORD Value, Type;
    };
    const Step steps[] = {
        {"nothing there yet", [] {}, false, ERROR_FILE_NOT_FOUND, 0, 0},
        {"key made by another process, no value",
         [] {
             Ok({"add", "HKLM\\C\\D"});
         },
         true, ERROR_FILE_NOT_FOUND, 0, 0},
        {"value set by another process",
         [] {
             Ok({"add", "HKLM\\C\\D", "-v", "V", "-t", "REG_DWORD", "-d", "1"});
         },
         true, 0, 1, REG_DWORD},
        {"value changed by another process",
         [] {
             Ok({"add", "HKLM\\C\\D", "-v", "V", "-t", "REG_DWORD", "-d", "2"});
         },
         true, 0, 2, REG_DWORD},
        {"type changed by another process",
         [] {
             Ok({"add", "HKLM\\C\\D", "-v", "V", "-t", "REG_BINARY", "-d", "03"});
         },
         true, 0, 3, REG_BINARY},
        {"value deleted by another process",
         [] {
             Ok({"delete", "HKLM\\C\\D", "-v", "V"});
         },
         true, ERROR_FILE_NOT_FOUND, 0, 0},
        {"key deleted by another process",
         [] {
             Ok({"delete", "HKLM\\C"});
         },
         false, ERROR_FILE_NOT_FOUND, 0, 0},
        {"key made here, no value",
         [] {
             HKEY h = nullptr;
             ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"C\\D", 0, nullptr, 0, 0, nullptr, &h, nullptr), 0);
             RegCloseKey(h);
         },
         true, ERROR_FILE_NOT_FOUND, 0, 0},
        {"value set here",
         [] {
             const DWORD four = 4;
             ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"C\\D", u"V", REG_DWORD, &four, sizeof four), 0);
         },
         true, 0, 4, REG_DWORD},
        {"value deleted here",
         [] {
             HKEY h = nullptr;
             ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\D", 0, 0, &h), 0);
             ASSERT_EQ(RegDeleteValueW(h, u"V"), 0);
             RegCloseKey(h);
         },
         true, ERROR_FILE_NOT_FOUND, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.What);
        step.Write();
        for (int i = 0; i < 2; ++i) {
            DWORD v = 0, type = 0;
            const LONG r = query(v, type);
            HKEY h = nullptr;
            const bool keyThere = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"C\\D", 0, 0, &h) == 0;
            if (keyThere) RegCloseKey(h);
            EXPECT_EQ(keyThere, step.KeyThere) << i;
            EXPECT_EQ(r, step.Result) << i;
            if (r == 0) {
                EXPECT_EQ(v, step.Value) << i;
                EXPECT_EQ(type, step.Type) << i;
            }
        }
    }
}

}  // namespace
