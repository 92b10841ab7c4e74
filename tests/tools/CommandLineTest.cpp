// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The command lines of the programs: one language for all five (help, version, exit codes),
// and for dormivo-host and dormivo-power bad arguments, an option's argument that looks like
// an option, "--", a host with no queue.
#include <unistd.h>

#include <algorithm>

#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

struct LineCase {
    const char* Name;
    const char* Program;
    std::vector<std::string> Args;
    int ExitCode;
    const char* Output;  // on stdout for help, else on stderr
};

// Test names and failure messages show the case by its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class CommandLines : public ToolsTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(CommandLines, AreAnsweredClearly) {
    const LineCase& c = GetParam();
    std::vector<std::string> argv{TestSupport::BinPath(c.Program)};
    for (const auto& a : c.Args) argv.push_back(a == "SELF" ? std::to_string(::getpid()) : a);
    const auto r = TestSupport::RunProcess(argv);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Stdout << r.Stderr;
    const std::string& out = c.ExitCode == 0 ? r.Stdout : r.Stderr;
    EXPECT_NE(out.find(c.Output), std::string::npos) << out;
    if (c.ExitCode != 0) {
        EXPECT_TRUE(r.Stdout.empty()) << r.Stdout;
        // One line, however long or strange the argument it quotes.
        EXPECT_LT(r.Stderr.size(), 400u) << r.Stderr.substr(0, 400);
        EXPECT_EQ(r.Stderr.find('\n'), r.Stderr.size() - 1) << r.Stderr.substr(0, 400);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CommandLines,
    ::testing::Values(
        LineCase{"HostHelp", "dormivo-host", {"--help"}, 0, "--commands"},
        LineCase{"HostVersion",
                 "dormivo-host",
                 {"--version"},
                 0,
                 "dormivo-host (Dormivo) " DORMIVO_PROJECT_VERSION "\nLicence: MIT"},
        LineCase{"HostUnknownOption", "dormivo-host", {"--bogus"}, 2, "not expected: --bogus"},
        LineCase{"HostStrayArgument", "dormivo-host", {"extra"}, 2, "not expected: extra"},
        LineCase{"HostMethodMissing", "dormivo-host", {"--method"}, 2, "--method: 1 required N missing"},
        LineCase{"HostMethodNotANumber", "dormivo-host", {"--method", "two"}, 2, "not 'two'"},
        LineCase{"HostMethodTooLarge", "dormivo-host", {"--method", "0x100000000"}, 2, "32-bit number"},
        LineCase{"HostMethodNewline", "dormivo-host", {"--method", "1\n2"}, 2, "not '1\\n2'"},
        LineCase{"HostMethodLong", "dormivo-host", {"--method", std::string(16384, '7')}, 2, "77777777...'"},
        LineCase{"HostDemoWithCommands", "dormivo-host", {"--demo", "--commands"}, 2, "excludes --demo"},
        LineCase{"HostLibraryEmpty", "dormivo-host", {"--library", ""}, 2, "--library: needs a path"},
        LineCase{"HostLibraryMissing",
                 "dormivo-host",
                 {"--library", "/nonexistent/libdormivo.so"},
                 1,
                 "cannot load /nonexistent/libdormivo.so"},
        // The word after an option that takes one is its argument, whatever it looks like.
        LineCase{"HostLibraryLikeHelp", "dormivo-host", {"--library", "--help"}, 1, "cannot load --help"},
        LineCase{"HostDoubleDash", "dormivo-host", {"--", "--help"}, 2, "not expected: --help"},
        LineCase{"PowerHelp", "dormivo-power", {"--help"}, 0, "--bytes N"},
        LineCase{"PowerVersion",
                 "dormivo-power",
                 {"--version"},
                 0,
                 "dormivo-power (Dormivo) " DORMIVO_PROJECT_VERSION "\nLicence: MIT"},
        LineCase{"PowerNoPid", "dormivo-power", {"idle"}, 2, "--pid is required"},
        LineCase{"PowerNoEvent", "dormivo-power", {"--pid", "42"}, 2, "EVENT is required"},
        LineCase{"PowerBadPid", "dormivo-power", {"--pid", "x1", "idle"}, 2, "--pid: needs a process id"},
        LineCase{"PowerPidLikeHelp", "dormivo-power", {"--pid", "--help", "idle"}, 2, "not '--help'"},
        LineCase{"PowerUnknownEvent", "dormivo-power", {"--pid", "42", "nap"}, 2, "unknown event 'nap'"},
        LineCase{"PowerLongEvent", "dormivo-power", {"--pid", "42", std::string(16384, 'z')}, 2, "zzzzzzzz...'"},
        LineCase{"PowerEscapedEvent", "dormivo-power", {"--pid", "42", "\x1b[2J"}, 2, "unknown event '\\x1b[2J'"},
        LineCase{"PowerDoubleDash", "dormivo-power", {"--pid", "42", "--", "--help"}, 2, "unknown event '--help'"},
        LineCase{"PowerTooManyBytes",
                 "dormivo-power",
                 {"--pid", "42", "--bytes", "17", "on"},
                 2,
                 "--bytes: needs a count from 0 to 16"},
        LineCase{"PowerBadMessage",
                 "dormivo-power",
                 {"--pid", "42", "--message", "-1", "on"},
                 2,
                 "--message: needs a 32-bit number"},
        LineCase{"PowerNoQueue", "dormivo-power", {"--pid", "SELF", "idle"}, 1, "has no monitor queue"}),
    [](const auto& info) { return std::string(info.param.Name); });

// What every program says the same way: --help in one style within 80 columns, naming the
// exit codes; --version alone as "NAME (Dormivo) VERSION" and the licence; 2 for a line that
// cannot be read, in the one form of message.
TEST_F(ToolsTest, TheFiveProgramsSpeakOneCommandLineLanguage) {
    const char* programs[] = {"dormivo-host", "dormivo-power", "dormivo-reg", "dormivo-log", "dormivo-bridge"};
    for (const std::string program : programs) {
        SCOPED_TRACE(program);
        const auto help = TestSupport::RunProcess({TestSupport::BinPath(program), "--help"});
        EXPECT_EQ(help.ExitCode, 0) << help.Stderr;
        EXPECT_EQ(help.Stdout.rfind("Usage: " + program + " ", 0), 0u) << help.Stdout.substr(0, 200);
        std::string words = help.Stdout;  // the text as words, whatever its line breaks
        std::replace(words.begin(), words.end(), '\n', ' ');
        EXPECT_NE(words.find("Exit status: 0 done"), std::string::npos) << help.Stdout;
        EXPECT_NE(words.find(" 1 failed"), std::string::npos) << help.Stdout;
        EXPECT_NE(words.find(" 2 a bad command line."), std::string::npos) << help.Stdout;
        std::size_t lineNumber = 0;
        for (std::size_t from = 0; from < help.Stdout.size();) {
            const std::size_t end = help.Stdout.find('\n', from);
            const std::string line = help.Stdout.substr(from, end - from);
            ++lineNumber;
            EXPECT_LE(line.size(), 80u) << "line " << lineNumber << ": " << line;
            from = end == std::string::npos ? help.Stdout.size() : end + 1;
        }

        const auto version = TestSupport::RunProcess({TestSupport::BinPath(program), "--version"});
        EXPECT_EQ(version.ExitCode, 0) << version.Stderr;
        EXPECT_EQ(version.Stdout, program + " (Dormivo) " DORMIVO_PROJECT_VERSION
                                            "\nLicence: MIT <https://spdx.org/licenses/MIT.html>\n");

        struct Bad {
            std::vector<std::string> Args;
            const char* Says;
        };
        // (What a program says of an unknown option depends on what it misses first.)
        const Bad bad[] = {{{"--version", "extra"}, "--version goes alone"}, {{"--no-such-option"}, ""}};
        for (const Bad& b : bad) {
            std::vector<std::string> argv{TestSupport::BinPath(program)};
            argv.insert(argv.end(), b.Args.begin(), b.Args.end());
            const auto r = TestSupport::RunProcess(argv);
            EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
            EXPECT_EQ(r.Stdout, "");
            EXPECT_EQ(r.Stderr.rfind(program + ": ", 0), 0u) << r.Stderr;
            EXPECT_NE(r.Stderr.find(b.Says), std::string::npos) << r.Stderr;
            EXPECT_NE(r.Stderr.find("(see " + program + " --help)\n"), std::string::npos) << r.Stderr;
        }
    }
}

}  // namespace
}  // namespace ToolTest
