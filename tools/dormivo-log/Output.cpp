// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-log/Output.h"

#include <strings.h>
#include <cstdio>

namespace LogTool {

namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool AnyOf(const std::vector<std::string>& wanted, std::string_view value) {
    for (std::string_view w : wanted) {
        if (w.size() > 4 && SameText(w.substr(w.size() - 4), ".exe")) w.remove_suffix(4);
        if (SameText(w, value)) return true;
    }
    return false;
}

void Json(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void Key(std::string& out, const char* key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void Field(std::string& out, const char* key, std::string_view value, bool present) {
    Key(out, key);
    if (present) {
        Json(out, value);
    } else {
        out += "null";
    }
}

template <typename T>
void Field(std::string& out, const char* key, const std::optional<T>& value) {
    Key(out, key);
    out += value ? std::to_string(*value) : "null";
}

}  // namespace

bool Filter::Passes(const LogLine::Fields& f) const {
    if (!Titles.empty() && (f.Title.empty() || !AnyOf(Titles, f.Title))) return false;
    if (!Zones.empty() && (f.Zone.empty() || !AnyOf(Zones, f.Zone))) return false;
    if (!Sources.empty() && (f.Source.empty() || !AnyOf(Sources, f.Source))) return false;
    if (!Severities.empty()) {
        bool found = false;
        for (const char c : Severities) found = found || (f.Severity != 0 && ::toupper(c) == f.Severity);
        if (!found) return false;
    }
    if (Since || Until) {
        if (!f.TimeMs) return false;
        if (Since && *f.TimeMs < *Since) return false;
        if (Until && *f.TimeMs > *Until) return false;
    }
    return true;
}

std::string TextLine(const Record& record) { return record.Text + "\n"; }

std::string JsonLine(const Record& record, const LogLine::Fields& f) {
    std::string out = "{";
    Field(out, "input_line", std::optional<std::size_t>(record.Line));
    Field(out, "kind", LogLine::KindName(f.LineKind), true);
    Field(out, "severity", std::string_view(&f.Severity, 1), f.Severity != 0);
    Field(out, "title", f.Title, f.LineKind == LogLine::Kind::Log || !f.Title.empty());
    Field(out, "zone", f.Zone, !f.Zone.empty() || f.LineKind == LogLine::Kind::Log);
    Field(out, "zone_id", f.ZoneId);
    Field(out, "thread", f.Thread);
    Field(out, "source", f.Source, !f.Source.empty());
    Field(out, "line", f.SourceLine);
    char time[16] = {};
    if (f.TimeMs) {
        const std::uint32_t t = *f.TimeMs;
        if (f.TimeHasMs) {
            std::snprintf(time, sizeof time, "%02u:%02u:%02u.%03u", t / 3600000, t / 60000 % 60, t / 1000 % 60,
                          t % 1000);
        } else {
            std::snprintf(time, sizeof time, "%02u:%02u:%02u", t / 3600000, t / 60000 % 60, t / 1000 % 60);
        }
    }
    Field(out, "time", time, f.TimeMs.has_value());
    Field(out, "version", f.Version, !f.Version.empty());
    Field(out, "message", f.Message, true);
    Key(out, "cut");
    out += record.Cut ? "true" : "false";
    Key(out, "partial");
    out += record.Partial ? "true" : "false";
    Key(out, "escaped");
    out += record.Escaped ? "true" : "false";
    out += "}\n";
    return out;
}

}  // namespace LogTool
