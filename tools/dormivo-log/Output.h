// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What dormivo-log prints of a line: the filters, and the text and JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/LogLine.h"
#include "tools/dormivo-log/Reader.h"

namespace LogTool {

struct Filter {
    std::vector<std::string> Titles;            // with or without ".exe"; any case
    std::vector<std::string> Zones;             // any case
    std::string Severities;                     // letters; any case
    std::vector<std::string> Sources;           // any case
    std::optional<std::uint32_t> Since, Until;  // milliseconds of the day, both inclusive

    // A line passes a filter only when it has the field the filter asks about: with a time
    // range, only lines that carry a time (headers and diagnostics) pass.
    bool Passes(const LogLine::Fields& fields) const;
};

// The line as text, the line feed added; a continued message stays on its own lines.
std::string TextLine(const Record& record);
// One JSON object and a line feed.
std::string JsonLine(const Record& record, const LogLine::Fields& fields);

}  // namespace LogTool
