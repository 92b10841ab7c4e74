// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the three programs share at their edges: standard streams that may have been closed,
// writes to standard output that are checked, names shown in messages, and the version.
#pragma once

#include <string>
#include <string_view>

namespace ToolSupport {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor the
// program opens later (an eventfd, a database, a queue) takes a standard stream's number.
// Call it first in main. A stream that was closed stays closed for WriteStandardOutput.
void ReopenClosedStandardStreams();

// Writes all of bytes to standard output. False, with error saying why, when a write fails
// (a full disk, a closed pipe, a standard output that was closed at start).
bool WriteStandardOutput(std::string_view bytes, std::string& error);

// A name or other outside text as a message shows it: control characters and bytes that are
// not UTF-8 escaped (\n, \t, \x1b), and anything past maxChars characters cut, with "...".
std::string Shown(std::string_view text, std::size_t maxChars = 80);
// A file's path is cut later: the folders it names are what a reader needs.
inline constexpr std::size_t kPathChars = 240;

// The platform's sentence for an error code, without its line end and full stop ("The wait
// ended before the operation finished"); never a bare number.
std::string SystemErrorText(unsigned long code);

// The project version: "1.0.0".
const char* ProjectVersion();

}  // namespace ToolSupport
