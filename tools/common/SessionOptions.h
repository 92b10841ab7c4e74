// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What a program asks of its session with the library: which library, and how the host's
// side of the protocol behaves (dormivo-host's command line fills it in; the bridge sets the
// library only).
#pragma once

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

}  // namespace Host
