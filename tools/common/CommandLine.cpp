// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/CommandLine.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/ToolSupport.h"

namespace ToolSupport {

void AddStandardFlags(CLI::App& app, const std::string& program) {
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", program + " " + ProjectVersion(), "the version of the program");
}

std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args, const std::string& program,
                                    const std::string& help, int usageExitCode) {
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return Print(program, help) ? 0 : 1;
    } catch (const CLI::CallForVersion& version) {
        return Print(program, std::string(version.what()) + "\n") ? 0 : 1;
    } catch (const CLI::ParseError& error) {
        // The parser's message may quote an argument: shown escaped and bounded.
        return BadCommandLine(program, Shown(error.what(), 200), usageExitCode);
    }
    return std::nullopt;
}

void BadArgument(const std::string& option, const std::string& what, const std::string& text) {
    throw CLI::ValidationError(option, "needs " + what + ", not '" + Shown(text) + "'");
}

int BadCommandLine(const std::string& program, const std::string& message, int exitCode) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program.c_str(), message.c_str(), program.c_str());
    return exitCode;
}

int Fail(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
    return 1;
}

bool Print(const std::string& program, const std::string& text) {
    std::string error;
    if (WriteStandardOutput(text, error)) return true;
    Fail(program, error);
    return false;
}

}  // namespace ToolSupport
