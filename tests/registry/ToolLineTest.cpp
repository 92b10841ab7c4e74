// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-reg at its edges: what a command line means, output that cannot be written, the
// mode of exported files, and the messages that name outside text.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "tests/registry/RegToolFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using TestSupport::ProcessResult;

class RegistryToolLine : public RegToolFixture {
  protected:
    // dormivo-reg with these arguments under a shell script: "$@" is dormivo-reg and them.
    static ProcessResult Shell(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
        for (const std::string& word : TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-reg")})) {
            argv.push_back(word);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return TestSupport::RunProcess(argv);
    }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

// --- What a command line means --------------------------------------------------------

struct MeaningCase {
    const char* Name;
    std::vector<std::string> Add;  // after "add HKLM\Line"
    const char* Query;             // the value's line as query -v prints it
};

TEST_F(RegistryToolLine, AnOptionsArgumentIsNeverAnOptionAndDoubleDashEndsThem) {
    const MeaningCase cases[] = {
        {"DataLikeHelp", {"-v", "H", "-d", "--help"}, "\"H\"=\"--help\""},
        {"DataLikeAnOption", {"-v", "S", "-d", "-s"}, "\"S\"=\"-s\""},
        {"DataDoubleDash", {"-v", "D", "-d", "--"}, "\"D\"=\"--\""},
        {"NameLikeDefault", {"-v", "-ve", "-d", "named"}, "\"-ve\"=\"named\""},
        {"NameLikeVersion", {"-v", "--version", "-d", "x"}, "\"--version\"=\"x\""},
        {"DefaultValue", {"-ve", "-d", "dflt"}, "@=\"dflt\""},
        {"TypeAfterData", {"-v", "N", "-d", "7", "-t", "REG_DWORD"}, "\"N\"=dword:00000007"},
    };
    for (const MeaningCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> add{"add", "HKLM\\Line"};
        add.insert(add.end(), c.Add.begin(), c.Add.end());
        const ProcessResult r = Reg(add);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(r.Stdout, "") << "nothing is printed, the usage least of all";
        const bool dflt = c.Add[0] == "-ve";
        std::vector<std::string> query{"query", "HKLM\\Line"};
        if (dflt)
            query.push_back("-ve");
        else
            query.insert(query.end(), {"-v", c.Add[1]});
        const ProcessResult q = Reg(query);
        ASSERT_EQ(q.ExitCode, 0) << q.Stderr;
        EXPECT_EQ(q.Stdout, std::string("[HKEY_LOCAL_MACHINE\\Line]\n") + c.Query + "\n");
    }

    // After "--" a word is an argument, even one that looks like an option.
    const ProcessResult dashed =
        Shell("cd '" + root_.Path() + "' && exec \"$@\"", {"export", "HKLM\\Line", "--", "-x.reg"});
    EXPECT_EQ(dashed.ExitCode, 0) << dashed.Stderr;
    EXPECT_TRUE(TestSupport::FileExists(root_.HostPath("-x.reg")));
    const ProcessResult extra = Reg({"query", "HKLM\\Line", "--", "-s"});
    EXPECT_EQ(extra.ExitCode, 2);
    EXPECT_NE(extra.Stderr.find("not expected: -s"), std::string::npos) << extra.Stderr;

    // A command without values does not know -ve, and says so in the user's words.
    const ProcessResult noValues = Reg({"export", "HKLM", "-", "-ve"});
    EXPECT_EQ(noValues.ExitCode, 2);
    EXPECT_NE(noValues.Stderr.find("not expected: -ve "), std::string::npos) << noValues.Stderr;

    const ProcessResult help = Reg({"add", "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Stdout.find("Usage: dormivo-reg"), std::string::npos);
    const ProcessResult version = Reg({"--version"});
    EXPECT_EQ(version.ExitCode, 0) << version.Stderr;
    EXPECT_EQ(version.Stdout, std::string("dormivo-reg (Dormivo) ") + DORMIVO_PROJECT_VERSION +
                                  "\nLicence: MIT <https://spdx.org/licenses/MIT.html>\n");
}

// --- REG_BINARY data ------------------------------------------------------------------

TEST_F(RegistryToolLine, BinaryDataIsOneByteAnItem) {
    struct Case {
        const char* Data;
        const char* Stored;  // the query line, or the error's words
        bool Good;
    };
    const Case cases[] = {
        {"1,2,3,4", "hex:01,02,03,04", true},
        {"1 2", "hex:01,02", true},
        {"0a, 1B\tff", "hex:0a,1b,ff", true},
        {"0a1b2c", "hex:0a,1b,2c", true},  // one run, two digits a byte
        {"f", "hex:0f", true},
        {"", "hex:", true},
        {"1,2,", "has an empty item", false},
        {"1,,2", "has an empty item", false},
        {"abc", "\"abc\" is not a byte", false},
        {"0a1b,2c", "\"0a1b\" is not a byte", false},
        {"1 234", "\"234\" is not a byte", false},
        {"0x1f", "\"0x1f\" is not a byte", false},
        {"zz", "\"zz\" is not a byte", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Data);
        Ok({"add", "HKLM\\Bin", "-v", "B", "-t", "REG_BINARY", "-d", "ee"});
        const ProcessResult r = Reg({"add", "HKLM\\Bin", "-v", "B", "-t", "REG_BINARY", "-d", c.Data});
        const ProcessResult q = Reg({"query", "HKLM\\Bin", "-v", "B"});
        if (c.Good) {
            EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
            EXPECT_EQ(q.Stdout, std::string("[HKEY_LOCAL_MACHINE\\Bin]\n\"B\"=") + c.Stored + "\n");
        } else {
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Stderr.find(c.Stored), std::string::npos) << r.Stderr;
            EXPECT_EQ(q.Stdout, "[HKEY_LOCAL_MACHINE\\Bin]\n\"B\"=hex:ee\n") << "the old value stays";
        }
    }
}

// --- Output that cannot be written ----------------------------------------------------

TEST_F(RegistryToolLine, OutputThatCannotBeWrittenIsAnError) {
    Ok({"add", "HKLM\\Out", "-v", "V", "-d", "x"});
    struct Case {
        const char* Redirect;
        const char* Says;
    };
    const Case redirects[] = {{">/dev/full", "No space left on device"}, {">&-", "it is closed"}};
    const std::vector<std::vector<std::string>> commands = {
        {"query", "HKLM", "-s"}, {"query", "HKLM\\Out", "-v", "V"}, {"export", "HKLM", "-"}, {"--help"}, {"--version"}};
    for (const Case& c : redirects) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(c.Redirect) + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
            const ProcessResult r = Shell(std::string("exec \"$@\" ") + c.Redirect, args);
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Stderr.find("dormivo-reg: cannot write to standard output: "), std::string::npos) << r.Stderr;
            EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
        }
    }
}

// --- The mode of exported files -------------------------------------------------------

TEST_F(RegistryToolLine, ExportsHonourTheUmaskAndKeepTheModeTheyReplace) {
    struct Case {
        const char* Umask;
        int Existing;  // the mode of the file -y replaces, or -1 for a new file
        mode_t Mode;
    };
    const Case cases[] = {
        {"077", -1, 0600},   {"022", -1, 0644},   {"027", -1, 0640},   {"000", -1, 0666},
        {"022", 0600, 0600}, {"077", 0644, 0644}, {"022", 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.Umask + " existing " + std::to_string(c.Existing));
        const std::string file = root_.HostPath("out.reg");
        std::filesystem::remove(file);
        std::vector<std::string> args{"export", "HKLM\\SOFTWARE", file};
        if (c.Existing >= 0) {
            std::ofstream(file) << "old";
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.Existing)), 0);
            args.push_back("-y");
        }
        const ProcessResult r = Shell(std::string("umask ") + c.Umask + "; exec \"$@\"", args);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(Mode(file), c.Mode);
        EXPECT_NE(TestSupport::ReadFileBytes(file), "old");
    }
}

// --- What an export may write onto -----------------------------------------------------

// Only a regular file is ever replaced (the one a link names, the link kept); a FIFO or a
// character device takes the export as a stream; anything else is refused and left as it is.
// The device nodes are the test's own copies of /dev/null and /dev/full, never the machine's.
TEST_F(RegistryToolLine, AnExportReplacesOnlyARegularFileAndStreamsIntoDevicesAndFifos) {
    enum class Kind { Regular, Link, Fifo, CharDevice, Folder, Socket, Nothing };
    struct Case {
        const char* Name;
        Kind Make;
        const char* Says;  // in the message, or null for success
        Kind After;        // what the path is afterwards
        bool Reader;       // a FIFO with a program reading it
        dev_t Device = 0;  // of a character device
    };
    const Case cases[] = {
        {"a regular file", Kind::Regular, nullptr, Kind::Regular, false},
        {"a link to a regular file", Kind::Link, nullptr, Kind::Link, false},
        {"a FIFO that is read", Kind::Fifo, nullptr, Kind::Fifo, true},
        {"a FIFO no one reads", Kind::Fifo, "a FIFO that no program reads", Kind::Fifo, false},
        {"a copy of /dev/null", Kind::CharDevice, nullptr, Kind::CharDevice, false, makedev(1, 3)},
        {"a copy of /dev/full", Kind::CharDevice, "No space left on device", Kind::CharDevice, false, makedev(1, 7)},
        {"a folder", Kind::Folder, "it is a folder", Kind::Folder, false},
        {"a socket", Kind::Socket, "it is not a regular file", Kind::Socket, false},
        {"a link to nothing", Kind::Nothing, "a symbolic link to nothing", Kind::Nothing, false},
    };
    const auto kindOf = [](const std::string& path) {
        struct stat l {
        }, st{};
        if (::lstat(path.c_str(), &l) != 0) return Kind::Nothing;
        if (S_ISLNK(l.st_mode))
            return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Kind::Link : Kind::Nothing;
        if (S_ISREG(l.st_mode)) return Kind::Regular;
        if (S_ISFIFO(l.st_mode)) return Kind::Fifo;
        if (S_ISCHR(l.st_mode)) return Kind::CharDevice;
        if (S_ISDIR(l.st_mode)) return Kind::Folder;
        return Kind::Socket;
    };
    const std::string header = "Windows Registry Editor Version 5.00";
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = root_.HostPath("dest" + std::to_string(index++));
        const std::string target = path + ".target";
        switch (c.Make) {
            case Kind::Regular: std::ofstream(path) << "old"; break;
            case Kind::Link:
                std::ofstream(target) << "old";
                ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
                break;
            case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::CharDevice:
                if (::mknod(path.c_str(), S_IFCHR | 0600, c.Device) != 0) {
                    std::printf("  (%s left out: no device nodes made here)\n", c.Name);
                    continue;
                }
                break;
            case Kind::Folder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
            case Kind::Socket: {
                // Bound from its folder: a socket's address is shorter than the test's path.
                const std::string bind = "cd '" + root_.Path() +
                                         "' && /usr/bin/python3 -c 'import socket,sys; "
                                         "socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " +
                                         path.substr(path.rfind('/') + 1);
                ASSERT_EQ(std::system(bind.c_str()), 0);
                break;
            }
            case Kind::Nothing: ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); break;
        }
        // The reader holds the FIFO open before the export starts, and takes what it holds after.
        const int reader = c.Reader ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
        const ProcessResult r = Reg({"export", "HKLM\\SOFTWARE", path, "-y", "--format", "utf8"});
        std::string read;
        if (reader >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
                read.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(reader);
        }
        if (c.Says == nullptr) {
            EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
        } else {
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_NE(r.Stderr.find(c.Says), std::string::npos) << r.Stderr;
        }
        EXPECT_EQ(kindOf(path), c.After);
        if (c.Make == Kind::Regular) {
            EXPECT_EQ(TestSupport::ReadFileBytes(path).rfind(header, 0), 0u);
        }
        if (c.Make == Kind::Link) {
            EXPECT_EQ(TestSupport::ReadFileBytes(target).rfind(header, 0), 0u);
        }
        if (c.Reader) {
            EXPECT_EQ(read.rfind(header, 0), 0u);
        }
    }
}

// --- Messages that name outside text --------------------------------------------------

TEST_F(RegistryToolLine, MessagesShowNamesBoundedAndEscapedAndNameTheFiles) {
    const std::string longName(16384, 'k');
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::vector<std::string> Says;
        int Code = 1;  // 2: the command line cannot be read
    };
    const Case cases[] = {
        {"LongKey", {"query", "HKLM\\" + longName}, {"kkkkkkkk...\""}},
        {"LongValue", {"query", "HKLM\\SOFTWARE", "-v", longName}, {"value \"kkkkkkkk", "kkkkkkkk...\" not found"}},
        {"LongNotAKey", {"query", "HKCU\\" + longName}, {"...\" is not a key"}},
        {"NewlineInValue", {"delete", "HKLM\\SOFTWARE", "-v", "a\nb"}, {"value \"a\\nb\""}},
        {"EscapeInKey", {"query", "HKLM\\x\x1b[31my"}, {"HKEY_LOCAL_MACHINE\\x\\x1b[31my"}},
        {"NotUtf8Type", {"add", "HKLM\\T", "-v", "x", "-t", "\xff\n"}, {"unknown type \"\\xff\\n\""}},
        {"UnknownCommand", {std::string("fro\tb")}, {"unknown command \"fro\\tb\""}, 2},
        {"ImportFolder", {"import", "FOLDER"}, {"FOLDER is a folder, not a registry file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Args;
        for (std::string& a : args) {
            if (a == "FOLDER") a = root_.Path();
        }
        const ProcessResult r = Reg(args);
        EXPECT_EQ(r.ExitCode, c.Code);
        EXPECT_LT(r.Stderr.size(), 400u) << r.Stderr.substr(0, 400);
        EXPECT_EQ(r.Stderr.find('\n'), r.Stderr.size() - 1) << "one line: " << r.Stderr;
        for (std::string says : c.Says) {
            if (says.find("FOLDER") != std::string::npos) says.replace(says.find("FOLDER"), 6, root_.Path());
            EXPECT_NE(r.Stderr.find(says), std::string::npos) << r.Stderr.substr(0, 400);
        }
    }
}

TEST_F(RegistryToolLine, AStoreThatCannotBeUsedIsNamed) {
    // A device root that is a file.
    const std::string file = root_.HostPath("plain-file");
    std::ofstream(file) << "not a folder";
    std::vector<std::string> argv{"/usr/bin/env", "DORMIVO_ROOT=" + file};
    for (const std::string& word :
         TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-reg"), "query", "HKLM"})) {
        argv.push_back(word);
    }
    const ProcessResult r = TestSupport::RunProcess(argv);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find("the device root " + file + " is not a folder"), std::string::npos) << r.Stderr;
    EXPECT_EQ(TestSupport::ReadFileBytes(file), "not a folder");
}

TEST_F(RegistryToolLine, AReadOnlyDatabaseIsNamed) {
    Ok({"add", "HKLM\\Before"});
    const std::string db = root_.HostPath("registry.db");
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    std::vector<std::string> argv =
        TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-reg"), "add", "HKLM\\After"});
    if (::geteuid() == 0) {
        // Permission bits do not hold for root: the tool runs as an unprivileged user that
        // owns the root folder and may read, not write, the database.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Path())) {
            ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chown(root_.Path().c_str(), 65534, 65534), 0);
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const ProcessResult r = TestSupport::RunProcess(argv);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find(db + " is read-only"), std::string::npos) << r.Stderr;
    ::chmod(db.c_str(), 0600);
}

}  // namespace
