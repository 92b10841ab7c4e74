// The host's two output streams. Scripts read standard output line by line as it comes, and
// lines come from the main thread and from the library's monitor thread: each line is
// written whole with one write, under a lock, at once.
#pragma once

#include <string>

namespace Host {

// printf-style; the line feed is added.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line on standard error, prefixed with the program's name ("dormivo-host: ").
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name before each error line; set it first in main, before any thread starts.
void SetProgramName(const char* name);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Host
