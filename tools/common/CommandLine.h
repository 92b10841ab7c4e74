// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The one way the programs read their command lines (CLI11): options and their arguments,
// "--" to end the options, --help, --version and the messages for a bad line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace ToolSupport {

// The exit codes of every program: done, failed (with a message on standard error), and a
// command line that cannot be read.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// lead and then words, wrapped into lines of at most width columns, each line after the first
// indented by indent blanks; every line ends with a line feed.
std::string WrapWords(const std::string& lead, const std::string& words, std::size_t indent, std::size_t width = 80);

// What --version prints: "PROGRAM (Dormivo) VERSION" and the licence line.
std::string VersionText(const std::string& program);

// -h/--help and --version on app (and on the subcommands added after it).
void AddStandardFlags(CLI::App& app, const std::string& program);

// Parses args (the program's arguments, argv[0] left out). Returns nothing when the program
// should go on; else the exit code to end with: 0 after --help (help printed) or --version
// (given alone), kExitUsage after a bad line ("PROGRAM: what is wrong (see PROGRAM --help)"
// on standard error), 1 when standard output cannot be written.
std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args, const std::string& program,
                                    const std::string& help);

// Ends the parse with the parser's error for a bad argument of option:
// "OPTION: needs WHAT, not 'TEXT'".
[[noreturn]] void BadArgument(const std::string& option, const std::string& what, const std::string& text);

// Reports a bad command line as ParseCommandLine does and returns kExitUsage.
int BadCommandLine(const std::string& program, const std::string& message);

// Prints "PROGRAM: message" on standard error (the message as it stands) and returns 1.
int Fail(const std::string& program, const std::string& message);

// Writes text to standard output; on failure says so on standard error and returns false.
bool Print(const std::string& program, const std::string& text);

}  // namespace ToolSupport
