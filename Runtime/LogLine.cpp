// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Runtime/LogLine.h"

#include <limits>
#include <string>

namespace LogLine {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

template <typename T>
std::optional<T> Number(std::string_view text, bool allowSign) {
    bool negative = false;
    if (allowSign && !text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (!AllDigits(text) || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    if (negative) value = -value;
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// Takes "[text]" off the front of rest; the text, or nothing (rest unchanged).
std::optional<std::string_view> Column(std::string_view& rest) {
    if (rest.empty() || rest[0] != '[') return std::nullopt;
    const std::size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = rest.substr(1, close - 1);
    if (inside.find('[') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
    return inside;
}

// "hh:mm:ss" or "hh:mm:ss:mmm", as the logger's timed lines show it.
std::optional<std::uint32_t> ColumnTime(std::string_view text, bool& hasMs) {
    if (text.size() != 8 && text.size() != 12) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool colon = i == 2 || i == 5 || i == 8;
        if (colon ? text[i] != ':' : !IsDigit(text[i])) return std::nullopt;
    }
    auto two = [&](std::size_t at) { return static_cast<std::uint32_t>((text[at] - '0') * 10 + (text[at + 1] - '0')); };
    const std::uint32_t h = two(0), m = two(3), s = two(6);
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    std::uint32_t ms = 0;
    hasMs = text.size() == 12;
    if (hasMs) ms = static_cast<std::uint32_t>((text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0'));
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

bool EndsWithExe(std::string_view text) { return text.size() >= 4 && text.substr(text.size() - 4) == ".exe"; }

// A source column is a file name without folders: no blank, no brackets, no '#' or ';'.
bool IsSourceName(std::string_view text) {
    if (text.empty() || text.size() > 260) return false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == '#' || c == ';') return false;
    }
    return true;
}

bool IsSeverity(std::string_view text) {
    return text.size() == 1 &&
           (text[0] == 'R' || text[0] == 'I' || text[0] == 'W' || text[0] == 'E' || text[0] == 'F' || text[0] == '?');
}

bool ParseLogLine(std::string_view line, Fields& out) {
    std::string_view rest = line;
    const auto a = Column(rest);
    if (!a || *a != "A") return false;
    const auto letter = Column(rest);
    if (!letter || !IsSeverity(*letter)) return false;
    const auto title = Column(rest);
    if (!title) return false;
    const auto zone = Column(rest);
    if (!zone) return false;
    out.LineKind = Kind::Log;
    out.Severity = (*letter)[0];
    out.Title = *title;
    out.Zone = *zone;
    // The thread column is the only other one made of digits alone.
    std::string_view afterThread = rest;
    if (const auto thread = Column(afterThread)) {
        if (const auto id = Number<std::uint32_t>(*thread, false)) {
            out.Thread = id;
            rest = afterThread;
        }
    }
    // file#line; where the line has a source location
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos && IsSourceName(rest.substr(0, hash))) {
        const std::size_t semicolon = rest.find(';', hash + 1);
        if (semicolon != std::string_view::npos) {
            if (const auto number = Number<std::int32_t>(rest.substr(hash + 1, semicolon - hash - 1), true)) {
                out.Source = rest.substr(0, hash);
                out.SourceLine = number;
                rest.remove_prefix(semicolon + 1);
            }
        }
    }
    out.Message = rest;
    return true;
}

// "[file#line][zone id][name]text": the zone registration's own diagnostics.
bool ParseRegistrationLine(std::string_view line, Fields& out) {
    std::string_view rest = line;
    const auto location = Column(rest);
    if (!location) return false;
    const std::size_t hash = location->rfind('#');
    if (hash == std::string_view::npos || hash == 0) return false;
    const auto sourceLine = Number<std::int32_t>(location->substr(hash + 1), true);
    if (!sourceLine) return false;
    const auto id = Column(rest);
    if (!id) return false;
    const auto zoneId = Number<std::uint32_t>(*id, false);
    if (!zoneId) return false;
    const auto name = Column(rest);
    if (!name) return false;
    out.LineKind = Kind::Diagnostic;
    out.Source = location->substr(0, hash);
    out.SourceLine = sourceLine;
    out.ZoneId = zoneId;
    out.Zone = *name;
    out.Message = rest;
    return true;
}

bool ParseTimedLine(std::string_view line, Fields& out) {
    std::string_view rest = line;
    const auto time = Column(rest);
    if (!time) return false;
    bool hasMs = false;
    const auto ms = ColumnTime(*time, hasMs);
    if (!ms) return false;
    out.TimeMs = ms;
    out.TimeHasMs = hasMs;
    out.LineKind = Kind::Diagnostic;

    std::string_view next = rest;
    auto column = Column(next);
    if (column && EndsWithExe(*column)) {
        out.Title = column->substr(0, column->size() - 4);
        rest = next;
        column = Column(next);
        if (!column) {
            // "[time][title.exe]" and the line end: the header without a version.
            if (rest.empty()) out.LineKind = Kind::Header;
            out.Message = rest;
            return true;
        }
        constexpr std::string_view kVersion = "Version : ";
        if (column->substr(0, kVersion.size()) == kVersion && next.empty()) {
            out.LineKind = Kind::Header;
            out.Version = column->substr(kVersion.size());
            out.Message = {};
            return true;
        }
    }
    if (column) {
        if (const auto id = Number<std::uint32_t>(*column, false)) {
            out.Thread = id;
            rest = next;
        } else if (*column == "Tellix") {
            out.Zone = *column;
            rest = next;
        }
    }
    out.Message = rest;
    return true;
}

}  // namespace

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Log: return "log";
        case Kind::Header: return "header";
        case Kind::Diagnostic: return "diagnostic";
        case Kind::Text: return "text";
    }
    return "text";
}

std::string_view StripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Fields Parse(std::string_view line) {
    Fields fields;
    if (ParseLogLine(line, fields)) return fields;
    fields = Fields{};
    if (ParseTimedLine(line, fields)) return fields;
    fields = Fields{};
    if (ParseRegistrationLine(line, fields)) return fields;
    fields = Fields{};
    fields.Message = line;
    return fields;
}

int SyslogPriority(char severity) {
    switch (severity) {
        case 'F': return 2;
        case 'E': return 3;
        case 'W': return 4;
        case 'I': return 6;
        case 'R': return 7;
        default: return 6;
    }
}

std::optional<std::uint32_t> ParseTimeOfDay(std::string_view text) {
    bool hasMs = false;
    if (text.size() == 12 && text[8] == '.') {
        std::string colon(text);
        colon[8] = ':';
        return ColumnTime(colon, hasMs);
    }
    if (text.size() == 12) return std::nullopt;
    return ColumnTime(text, hasMs);
}

}  // namespace LogLine
