// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The host's command line.
#pragma once

#include <optional>

#include "tools/common/SessionOptions.h"

namespace Host {

// Exit code of a bad command line.
inline constexpr int kExitUsage = 2;

// Fills options. Nothing when the host should run; else the exit code to end with (0 after
// --help or --version, kExitUsage after a bad line, which has been reported).
std::optional<int> ParseOptions(int argc, char** argv, Options& options);

}  // namespace Host
