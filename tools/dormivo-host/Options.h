// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The host's command line.
#pragma once

#include <optional>
#include <string>

#include "dormivo/Types.h"

namespace Host {

struct Options {
    std::string LibraryPath;  // empty: next to the host, else the installed location
    DWORD Method = 0;
    bool NoWindow = false;
    bool NullRecord = false;
    bool NoCallback = false;
    bool NoParam = false;
    bool Commands = false;
    bool Demo = false;
    DWORD CallbackDelayMs = 0;  // how long each callback holds the monitor thread
    std::string TimelinePath;   // --timeline: where to draw what the host saw
};

// Exit code of a bad command line.
inline constexpr int kExitUsage = 2;

// Fills options. Nothing when the host should run; else the exit code to end with (0 after
// --help or --version, kExitUsage after a bad line, which has been reported).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace Host
