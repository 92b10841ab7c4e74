// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Debugger output: each call is one line of UTF-8 text on stderr (tests can capture it).
#pragma once

#include "dormivo/Types.h"
#include "dormivo/WideFormat.h"

// Formats with the system's wide formatter into a line of at most DEBUG_LINE_CHARS
// characters; a cut line still ends with the line feed its format ends with.
inline constexpr std::size_t DEBUG_LINE_CHARS = 4096;

void NKDbgPrintfV(LPCWSTR lpszFmt, const FormatArg* args, std::size_t count);

template <typename... Args>
void NKDbgPrintfW(WFormat<std::type_identity_t<Args>...> fmt, const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    NKDbgPrintfV(fmt.Text, packed, sizeof...(Args));
}

void OutputDebugStringW(LPCWSTR lpOutputString);

// One line already made: its first cch characters (no terminator needed), cut as a
// formatted line is.
void OutputDebugLine(LPCWSTR line, std::size_t cch);

namespace Platform {

// Sees every debugger line as it is emitted, whatever else happens to it (stderr, the
// journal, a test's capture); called on the emitting thread, one call at a time. A host
// watching the library sets it; null stops it. The observer must not emit debug output.
using DebugObserver = void (*)(void* context, const WCHAR* line, std::size_t length);
void SetDebugObserver(DebugObserver observer, void* context);

// A host that shows the debugger lines itself (dormivo-host --demo): while set, each line
// goes to the sink instead of stderr and the journal (the observer above still sees it); null
// gives the lines back to stderr. Called like the observer, under the same rules.
void SetDebugSink(DebugObserver sink, void* context);

}  // namespace Platform
