// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The host's two output streams. Scripts read standard output line by line as it comes, and
// lines come from the main thread and from the library's monitor thread: each line is
// written whole with one write, under a lock, at once.
#pragma once

#include <string>

#include "dormivo/Types.h"

namespace Host {

// A line that cannot be written to standard output (a full disk, a closed pipe, a standard
// output closed at start) stops the host: the first failure is told on standard error and
// WM_QUIT is posted to mainThreadId, which then stops as on SIGTERM.
void StopOnOutputFailure(DWORD mainThreadId);
// Whether a line could not be written to standard output.
bool OutputFailed();

// printf-style; the line feed is added.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line on standard error, prefixed with the program's name ("dormivo-host: ").
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While off, PrintLine writes nothing: a report that looks first keeps its progress out.
void ShowLines(bool on);

// The name before each error line; set it first in main, before any thread starts.
void SetProgramName(const char* name);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Host
