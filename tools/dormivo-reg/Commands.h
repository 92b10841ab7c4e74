// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The dormivo-reg commands: query, add, delete, import, export.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace RegTool {

struct Options {
    std::string Command;
    std::vector<std::string> Arguments;  // KEY, FILE
    bool HasValue = false;               // -v NAME or -ve
    std::string ValueName;
    bool HasType = false;
    std::string Type = "REG_SZ";
    bool HasData = false;
    std::string Data;
    bool Recursive = false;  // query -s
    bool Overwrite = false;  // export -y
    std::string Format = "unicode";
};

// Reads the command line. Nothing when the command should run; else the exit code to end
// with (after --help or --version, or a bad line, which has been reported).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);
// Runs the command: 0 on success, 1 with a message on stderr.
int RunCommand(const Options& options);

extern const char kUsage[];

}  // namespace RegTool
