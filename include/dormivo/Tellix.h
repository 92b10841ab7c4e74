// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logging interface of the Tellix diagnostic logger.
//
// A line is written by the zone check and then the print at a location (LogPrintAt): the
// line is made on the caller's stack and only its output takes the logger lock, so threads
// that log at once wait for each other's writes only. TELLIX_LOG is the only way code logs:
// it makes the two calls, and evaluates nothing of the print when the zone check says no.
// The older pair, the location (which takes the logger lock) and then the print (which
// writes the line and releases the lock), always together and in this order on one thread,
// stays for hosts built against it.
#pragma once

#include <cstddef>
#include <type_traits>

#include "dormivo/Types.h"
#include "dormivo/WideFormat.h"

inline constexpr DWORD MAX_ZONE_ID = 128;

// The calls below are exported by libdormivo.so, so that a host or a module that loads
// the library can write its own lines through the library's logger.
#define TELLIX_API __attribute__((visibility("default")))

TELLIX_API BOOL IsZoneEnabled(DWORD dwZoneId, DWORD dwSeverity);
TELLIX_API BOOL SetLogLocation(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine);
TELLIX_API BOOL LogPrintV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count);
TELLIX_API BOOL LogPrintAtV(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine,
                            LPCWSTR pszFormat, const FormatArg* args, std::size_t count);
TELLIX_API BOOL RegisterZone(DWORD dwZoneId, LPCWSTR pszZoneName, LPCWSTR pszFile, LONG nLine);

template <typename... Args>
BOOL LogPrint(WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    return LogPrintV(format.Text, packed, sizeof...(Args));
}

template <typename... Args>
BOOL LogPrintAt(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine,
                WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    return LogPrintAtV(dwZoneId, dwSeverity, dwErrorCode, pszFile, nLine, format.Text, packed, sizeof...(Args));
}

#define TELLIX_LOG(zone, severity, file, ...)                                 \
    do {                                                                      \
        if (IsZoneEnabled((zone), (severity))) {                              \
            LogPrintAt((zone), (severity), 0, (file), __LINE__, __VA_ARGS__); \
        }                                                                     \
    } while (0)
