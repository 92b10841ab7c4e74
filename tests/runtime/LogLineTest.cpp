// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Each form of line that the logger and the platform write, taken apart.
#include "Runtime/LogLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using LogLine::Kind;

struct Case {
    const char* Name;
    const char* Line;
    Kind ExpectedKind;
    char Severity;
    const char* Title;
    const char* Zone;
    std::optional<std::uint32_t> Thread;
    const char* Source;
    std::optional<std::int32_t> SourceLine;
    std::optional<std::uint32_t> TimeMs;
    const char* Version;
    const char* Message;
};

constexpr std::uint32_t Ms(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t ms = 0) {
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

const Case kCases[] = {
    // The four log-line formats.
    {"plain", "[A][E][SampleCF][DefaultZ]Ready", Kind::Log, 'E', "SampleCF", "DefaultZ", {}, "", {}, {}, "", "Ready"},
    {"thread",
     "[A][E][SampleCF][DefaultZ][57]Ready",
     Kind::Log,
     'E',
     "SampleCF",
     "DefaultZ",
     57u,
     "",
     {},
     {},
     "",
     "Ready"},
    {"source",
     "[A][E][SampleCF][DefaultZ]Dormivo#120;Ready",
     Kind::Log,
     'E',
     "SampleCF",
     "DefaultZ",
     {},
     "Dormivo",
     120,
     {},
     "",
     "Ready"},
    {"thread and source",
     "[A][E][SampleCF][DefaultZ][57]Dormivo#120;Ready",
     Kind::Log,
     'E',
     "SampleCF",
     "DefaultZ",
     57u,
     "Dormivo",
     120,
     {},
     "",
     "Ready"},
    // Columns at their edges.
    {"each letter", "[A][F][x][Tellix]boom", Kind::Log, 'F', "x", "Tellix", {}, "", {}, {}, "", "boom"},
    {"letter of an unknown severity", "[A][?][x][z]m", Kind::Log, '?', "x", "z", {}, "", {}, {}, "", "m"},
    {"empty title and zone", "[A][R][][]m", Kind::Log, 'R', "", "", {}, "", {}, {}, "", "m"},
    {"negative source line",
     "[A][I][t][z]..\\Tellix\\Tellixer#-3;m",
     Kind::Log,
     'I',
     "t",
     "z",
     {},
     "..\\Tellix\\Tellixer",
     -3,
     {},
     "",
     "m"},
    {"empty message", "[A][E][t][z][9]Dormivo#1;", Kind::Log, 'E', "t", "z", 9u, "Dormivo", 1, {}, "", ""},
    {"largest thread id", "[A][E][t][z][4294967295]m", Kind::Log, 'E', "t", "z", 4294967295u, "", {}, {}, "", "m"},
    // Text that only looks like a column stays in the message.
    {"bracketed word after the zone",
     "[A][E][t][z][Dormivo] HEADSET Connected",
     Kind::Log,
     'E',
     "t",
     "z",
     {},
     "",
     {},
     {},
     "",
     "[Dormivo] HEADSET Connected"},
    {"thread id too large", "[A][E][t][z][4294967296]m", Kind::Log, 'E', "t", "z", {}, "", {}, {}, "", "[4294967296]m"},
    {"hash in a sentence",
     "[A][E][t][z]look at #3; then",
     Kind::Log,
     'E',
     "t",
     "z",
     {},
     "",
     {},
     {},
     "",
     "look at #3; then"},
    {"source line not a number",
     "[A][E][t][z]Dormivo#x;m",
     Kind::Log,
     'E',
     "t",
     "z",
     {},
     "",
     {},
     {},
     "",
     "Dormivo#x;m"},
    // Header lines.
    {"header",
     "[14:03:27][SampleCF.exe][Version : 1.0.2.15]",
     Kind::Header,
     0,
     "SampleCF",
     "",
     {},
     "",
     {},
     Ms(14, 3, 27),
     "1.0.2.15",
     ""},
    {"header without version",
     "[14:03:27][SampleCF.exe]",
     Kind::Header,
     0,
     "SampleCF",
     "",
     {},
     "",
     {},
     Ms(14, 3, 27),
     "",
     ""},
    // The logger's own lines and the registry's.
    {"logger's own",
     "[00:12:45:317][SampleCF.exe][57]Create the log file \\Tellixer\\SampleCF.log unsuccessfully",
     Kind::Diagnostic,
     0,
     "SampleCF",
     "",
     57u,
     "",
     {},
     Ms(0, 12, 45, 317),
     "",
     "Create the log file \\Tellixer\\SampleCF.log unsuccessfully"},
    {"registry",
     "[14:03:27][SamplePlayer.exe][57]Create key failed",
     Kind::Diagnostic,
     0,
     "SamplePlayer",
     "",
     57u,
     "",
     {},
     Ms(14, 3, 27),
     "",
     "Create key failed"},
    {"registry without title",
     "[14:03:27][57]Create key failed",
     Kind::Diagnostic,
     0,
     "",
     "",
     57u,
     "",
     {},
     Ms(14, 3, 27),
     "",
     "Create key failed"},
    {"debugger-only",
     "[23:59:59][Tellix]Failed to GetModuleFileName in GetExeFileTitle",
     Kind::Diagnostic,
     0,
     "",
     "Tellix",
     {},
     "",
     {},
     Ms(23, 59, 59),
     "",
     "Failed to GetModuleFileName in GetExeFileTitle"},
    {"debugger-only with title",
     "[10:00:00][SampleCF.exe][Tellix]File handle is invalid in WriteExeInfo",
     Kind::Diagnostic,
     0,
     "SampleCF",
     "Tellix",
     {},
     "",
     {},
     Ms(10, 0, 0),
     "",
     "File handle is invalid in WriteExeInfo"},
    // Zone registration.
    {"zone registration",
     "[.\\Dormivo#20][65][DefaultZone]Tellix SourcID 65 already registered with name DefaultZone",
     Kind::Diagnostic,
     0,
     "",
     "DefaultZone",
     {},
     ".\\Dormivo",
     20,
     {},
     "",
     "Tellix SourcID 65 already registered with name DefaultZone"},
    {"zone registration refused",
     "[..\\Tellix\\Tellixer#-1][200][Big]Tellix ZONEID exceed MAX_ZONE_ID",
     Kind::Diagnostic,
     0,
     "",
     "Big",
     {},
     "..\\Tellix\\Tellixer",
     -1,
     {},
     "",
     "Tellix ZONEID exceed MAX_ZONE_ID"},
    // Anything else.
    {"bracketed hash that is no location", "[a#b][1][n]m", Kind::Text, 0, "", "", {}, "", {}, {}, "", "[a#b][1][n]m"},
    {"plain text",
     "[Dormivo] +PowerStateMonitorThread...",
     Kind::Text,
     0,
     "",
     "",
     {},
     "",
     {},
     {},
     "",
     "[Dormivo] +PowerStateMonitorThread..."},
    {"not a time", "[24:00:00][x.exe]", Kind::Text, 0, "", "", {}, "", {}, {}, "", "[24:00:00][x.exe]"},
    {"cut inside the columns",
     "[A][E][SampleCF][Def",
     Kind::Text,
     0,
     "",
     "",
     {},
     "",
     {},
     {},
     "",
     "[A][E][SampleCF][Def"},
    {"empty", "", Kind::Text, 0, "", "", {}, "", {}, {}, "", ""},
};

TEST(LogLineTest, EachFormTakenApart) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Name);
        const LogLine::Fields f = LogLine::Parse(c.Line);
        EXPECT_EQ(LogLine::KindName(f.LineKind), std::string(LogLine::KindName(c.ExpectedKind)));
        EXPECT_EQ(f.Severity, c.Severity);
        EXPECT_EQ(f.Title, c.Title);
        EXPECT_EQ(f.Zone, c.Zone);
        EXPECT_EQ(f.Thread, c.Thread);
        EXPECT_EQ(f.Source, c.Source);
        EXPECT_EQ(f.SourceLine, c.SourceLine);
        EXPECT_EQ(f.TimeMs, c.TimeMs);
        EXPECT_EQ(f.Version, c.Version);
        EXPECT_EQ(f.Message, c.Message);
        EXPECT_EQ(f.ZoneId.has_value(), std::string(c.Name).rfind("zone registration", 0) == 0);
    }
    EXPECT_EQ(LogLine::Parse("[x#1][200][Big]m").ZoneId, 200u);
}

TEST(LogLineTest, LineEndsAndTimesOfDay) {
    EXPECT_EQ(LogLine::StripLineEnd("a\r\n"), "a");
    EXPECT_EQ(LogLine::StripLineEnd("a\n"), "a");
    EXPECT_EQ(LogLine::StripLineEnd("a\r"), "a");
    EXPECT_EQ(LogLine::StripLineEnd("a\n\n"), "a\n");

    EXPECT_EQ(LogLine::ParseTimeOfDay("14:03:27"), Ms(14, 3, 27));
    EXPECT_EQ(LogLine::ParseTimeOfDay("14:03:27.250"), Ms(14, 3, 27, 250));
    EXPECT_EQ(LogLine::ParseTimeOfDay("14:03:27:250"), std::nullopt);
    EXPECT_EQ(LogLine::ParseTimeOfDay("14:60:00"), std::nullopt);
    EXPECT_EQ(LogLine::ParseTimeOfDay("1:03:27"), std::nullopt);
}

TEST(LogLineTest, PriorityFollowsTheSeverityLetter) {
    const std::pair<char, int> table[] = {{'F', 2}, {'E', 3}, {'W', 4}, {'I', 6}, {'R', 7}, {0, 6}, {'?', 6}};
    for (const auto& [letter, priority] : table) EXPECT_EQ(LogLine::SyslogPriority(letter), priority) << letter;
}

}  // namespace
