// The command lines of dormivo-host and dormivo-power: help, bad arguments, a host with no
// queue.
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
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CommandLines,
    ::testing::Values(
        LineCase{"HostHelp", "dormivo-host", {"--help"}, 0, "--commands"},
        LineCase{"HostUnknownOption", "dormivo-host", {"--bogus"}, 2, "unknown option '--bogus'"},
        LineCase{"HostStrayArgument", "dormivo-host", {"extra"}, 2, "unexpected argument 'extra'"},
        LineCase{"HostMethodMissing", "dormivo-host", {"--method"}, 2, "--method needs a number"},
        LineCase{"HostMethodNotANumber", "dormivo-host", {"--method", "two"}, 2, "not 'two'"},
        LineCase{"HostMethodTooLarge", "dormivo-host", {"--method", "0x100000000"}, 2, "32-bit number"},
        LineCase{"HostDemoWithCommands", "dormivo-host", {"--demo", "--commands"}, 2, "--demo takes no other option"},
        LineCase{"HostLibraryMissing", "dormivo-host", {"--library", "/nonexistent/libdormivo.so"}, 1,
                 "cannot load /nonexistent/libdormivo.so"},
        LineCase{"PowerHelp", "dormivo-power", {"--help"}, 0, "--bytes N"},
        LineCase{"PowerNoPid", "dormivo-power", {"idle"}, 1, "--pid PID is required"},
        LineCase{"PowerNoEvent", "dormivo-power", {"--pid", "42"}, 1, "no EVENT given"},
        LineCase{"PowerBadPid", "dormivo-power", {"--pid", "x1", "idle"}, 1, "--pid needs a process id"},
        LineCase{"PowerUnknownEvent", "dormivo-power", {"--pid", "42", "nap"}, 1, "unknown event 'nap'"},
        LineCase{"PowerTooManyBytes", "dormivo-power", {"--pid", "42", "--bytes", "17", "on"}, 1,
                 "--bytes needs a count from 0 to 16"},
        LineCase{"PowerBadMessage", "dormivo-power", {"--pid", "42", "--message", "-1", "on"}, 1,
                 "--message needs a 32-bit number"},
        LineCase{"PowerNoQueue", "dormivo-power", {"--pid", "SELF", "idle"}, 1, "has no monitor queue"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ToolTest
