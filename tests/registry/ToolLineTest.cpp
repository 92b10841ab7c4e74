// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-reg at its edges: what a command line means, output that cannot be written, the
// mode of exported files, and the messages that name outside text.
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(extra.ExitCode, 1);
    EXPECT_NE(extra.Stderr.find("not expected: -s"), std::string::npos) << extra.Stderr;

    // A command without values does not know -ve, and says so in the user's words.
    const ProcessResult noValues = Reg({"export", "HKLM", "-", "-ve"});
    EXPECT_EQ(noValues.ExitCode, 1);
    EXPECT_NE(noValues.Stderr.find("not expected: -ve "), std::string::npos) << noValues.Stderr;

    const ProcessResult help = Reg({"add", "--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Stdout.find("Usage: dormivo-reg"), std::string::npos);
    const ProcessResult version = Reg({"--version"});
    EXPECT_EQ(version.ExitCode, 0) << version.Stderr;
    EXPECT_EQ(version.Stdout, std::string("dormivo-reg ") + DORMIVO_PROJECT_VERSION + "\n");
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

// --- Messages that name outside text --------------------------------------------------

TEST_F(RegistryToolLine, MessagesShowNamesBoundedAndEscapedAndNameTheFiles) {
    const std::string longName(16384, 'k');
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::vector<std::string> Says;
    };
    const Case cases[] = {
        {"LongKey", {"query", "HKLM\\" + longName}, {"kkkkkkkk...\""}},
        {"LongValue", {"query", "HKLM\\SOFTWARE", "-v", longName}, {"value \"kkkkkkkk", "kkkkkkkk...\" not found"}},
        {"LongNotAKey", {"query", "HKCU\\" + longName}, {"...\" is not a key"}},
        {"NewlineInValue", {"delete", "HKLM\\SOFTWARE", "-v", "a\nb"}, {"value \"a\\nb\""}},
        {"EscapeInKey", {"query", "HKLM\\x\x1b[31my"}, {"HKEY_LOCAL_MACHINE\\x\\x1b[31my"}},
        {"NotUtf8Type", {"add", "HKLM\\T", "-v", "x", "-t", "\xff\n"}, {"unknown type \"\\xff\\n\""}},
        {"UnknownCommand", {std::string("fro\tb")}, {"unknown command \"fro\\tb\""}},
        {"ImportFolder", {"import", "FOLDER"}, {"FOLDER is a folder, not a registry file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Args;
        for (std::string& a : args) {
            if (a == "FOLDER") a = root_.Path();
        }
        const ProcessResult r = Reg(args);
        EXPECT_EQ(r.ExitCode, 1);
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
