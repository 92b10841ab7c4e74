// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The lines the logger and the platform write, taken apart into their columns.
//
//   log line     [A][E][SampleCF][DefaultZ]Ready                 (and with [57] thread id,
//                [A][E][SampleCF][DefaultZ][57]Dormivo#120;Ready  and/or file#line;)
//   header       [14:03:27][SampleCF.exe][Version : 1.0.2.15]    (or without the version)
//   diagnostic   [00:12:45:317][SampleCF.exe][57]text            the logger's own lines
//                [14:03:27][SamplePlayer.exe][57]text            registry diagnostics
//                [14:03:27][57]text, [14:03:27][Tellix]text, [14:03:27][SampleCF.exe][Tellix]text
//                [.\Dormivo#20][65][DefaultZone]text              zone registration
//   text         anything else
//
// A line is given without its line end. The fields are views into the given text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace LogLine {

enum class Kind { Log, Header, Diagnostic, Text };

// "log", "header", "diagnostic", "text"
const char* KindName(Kind kind);

struct Fields {
    Kind LineKind = Kind::Text;
    char Severity = 0;                    // R, I, W, E or F (or ? for an unknown one); 0: none
    std::string_view Title;               // without ".exe"
    std::string_view Zone;                // a log line's zone column; "Tellix" for its own lines;
                                          // the name a zone registration was asked for
    std::optional<std::uint32_t> ZoneId;  // a zone registration's zone id
    std::optional<std::uint32_t> Thread;
    std::string_view Source;  // a log line's source file
    std::optional<std::int32_t> SourceLine;
    std::optional<std::uint32_t> TimeMs;  // time of day, where the line carries one
    bool TimeHasMs = false;               // the time showed milliseconds
    std::string_view Version;             // a header's "1.0.2.15"
    std::string_view Message;             // the rest of the line
};

Fields Parse(std::string_view line);

// The line without its line end ("\n", "\r\n", or a lone "\r" left at the end).
std::string_view StripLineEnd(std::string_view line);

// The syslog priority of a severity letter: F 2 (critical), E 3, W 4, I 6, R 7 (the least
// severe), a line without a letter 6 (informational).
int SyslogPriority(char severity);

// "hh:mm:ss" or "hh:mm:ss.mmm" to milliseconds of the day; nothing when it is neither.
std::optional<std::uint32_t> ParseTimeOfDay(std::string_view text);

}  // namespace LogLine
