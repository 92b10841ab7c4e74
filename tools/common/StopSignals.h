// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The signals that stop a program hosting the library: SIGINT, SIGTERM and SIGHUP (the
// terminal closed). They are blocked in every thread and taken from a signal descriptor, so
// that the stop runs where every other library call runs.
#pragma once

#include <signal.h>

namespace Host {

// SIGINT, SIGTERM and SIGHUP.
sigset_t StopSignals();

// Blocks the stop signals in the calling thread and in every thread it starts later; call it
// first in main. Also ignores SIGPIPE: a reader that goes away must not kill the program
// before it has stopped the library.
void BlockStopSignals();

// "SIGINT", "SIGTERM", "SIGHUP", else "a signal".
const char* SignalText(int signo);

}  // namespace Host
