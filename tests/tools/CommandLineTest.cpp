// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The command lines of dormivo-host and dormivo-power: help, version, bad arguments, an
// option's argument that looks like an option, "--", a host with no queue.
#include <unistd.h>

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
        LineCase{"HostVersion", "dormivo-host", {"--version"}, 0, "dormivo-host " DORMIVO_PROJECT_VERSION "\n"},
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
        LineCase{"PowerVersion", "dormivo-power", {"--version"}, 0, "dormivo-power " DORMIVO_PROJECT_VERSION "\n"},
        LineCase{"PowerNoPid", "dormivo-power", {"idle"}, 1, "--pid is required"},
        LineCase{"PowerNoEvent", "dormivo-power", {"--pid", "42"}, 1, "EVENT is required"},
        LineCase{"PowerBadPid", "dormivo-power", {"--pid", "x1", "idle"}, 1, "--pid: needs a process id"},
        LineCase{"PowerPidLikeHelp", "dormivo-power", {"--pid", "--help", "idle"}, 1, "not '--help'"},
        LineCase{"PowerUnknownEvent", "dormivo-power", {"--pid", "42", "nap"}, 1, "unknown event 'nap'"},
        LineCase{"PowerLongEvent", "dormivo-power", {"--pid", "42", std::string(16384, 'z')}, 1, "zzzzzzzz...'"},
        LineCase{"PowerEscapedEvent", "dormivo-power", {"--pid", "42", "\x1b[2J"}, 1, "unknown event '\\x1b[2J'"},
        LineCase{"PowerDoubleDash", "dormivo-power", {"--pid", "42", "--", "--help"}, 1, "unknown event '--help'"},
        LineCase{"PowerTooManyBytes",
                 "dormivo-power",
                 {"--pid", "42", "--bytes", "17", "on"},
                 1,
                 "--bytes: needs a count from 0 to 16"},
        LineCase{"PowerBadMessage",
                 "dormivo-power",
                 {"--pid", "42", "--message", "-1", "on"},
                 1,
                 "--message: needs a 32-bit number"},
        LineCase{"PowerNoQueue", "dormivo-power", {"--pid", "SELF", "idle"}, 1, "has no monitor queue"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ToolTest
