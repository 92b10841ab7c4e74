// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The bridge: the device around the library. It hosts libdormivo.so as dormivo-host does,
// turns the session's signals into power transitions (through the policy) and accessory
// values, and the library's change-state callbacks into player calls.
#pragma once

#include "tools/dormivo-bridge/Config.h"

namespace Bridge {

// Runs the service until SIGINT, SIGTERM or SIGHUP: 0 after a clean stop, 1 when the
// session bus or the library cannot be had (or the session bus goes away).
int RunService(const Config& config);

// Prints what the bridge would find and exits: 0, or 1 when the session bus is missing.
int PrintStatus(const Config& config);

}  // namespace Bridge
