// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The picture of a recorded timeline: plain SVG 1.1 with no script and no outside
// resource, so any renderer shows it the same.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "Runtime/WideString.h"
#include "tools/timeline/Timeline.h"

namespace Timeline {

namespace {

constexpr double kWidth = 1400;
constexpr double kLeft = 130;  // lane names
constexpr double kRight = 40;
constexpr double kTop = 110;  // title and the decisions' band
constexpr double kLaneHeight = 92;
constexpr double kLibraryLaneHeight = 70;
constexpr double kFontSize = 11;
constexpr double kCharWidth = 6.2;  // an average for the sans-serif face at kFontSize
// Of the time axis's width, the share given to time; the rest goes to the order of events.
constexpr double kTimeShare = 0.3;
constexpr int kLabelRows = 5;

struct LaneStyle {
    const char* Title;
    const char* Fill;
    const char* Ink;
};

constexpr std::array<LaneStyle, kLaneCount> kStyles = {{
    {"power", "#eef3fb", "#1f4e9c"},
    {"window", "#f3eefb", "#6a3d9a"},
    {"player", "#eef8f0", "#23803a"},
    {"accessories", "#fbf4ea", "#b35900"},
    {"library", "#f4f4f4", "#555555"},
}};

// Text as XML 1.0 character data: markup escaped, a line break or another control character
// as a blank, and what XML does not allow (bytes that are not UTF-8, U+FFFE, U+FFFF) as
// U+FFFD, so that any input gives a file every renderer takes.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += c; break;
            default: {
                std::uint32_t cp = 0;
                const std::size_t n = Utf8SequenceAt(text, i, &cp);
                if (n == 1 && cp < 0x20) {
                    out += ' ';
                } else if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text, i, n);
                }
                i += n == 0 ? 1 : n;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

double LaneTop(int lane) { return kTop + lane * kLaneHeight; }
double LaneHeight(int lane) { return lane == static_cast<int>(Lane::Library) ? kLibraryLaneHeight : kLaneHeight; }

// A step of 1, 2 or 5 times a power of ten that gives about `want` ticks.
double NiceStep(double span, int want) {
    const double raw = span / want;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * power) return m * power;
    }
    return 10 * power;
}

// About how wide a label is drawn: capitals and digits are wider than the average.
double TextWidth(const std::string& text, bool bold) {
    double width = 0;
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            width += 7.6;
        } else if (c == ' ' || c == '.' || c == ',' || c == ':' || c == ';' || c == 'i' || c == 'l' || c == '(' ||
                   c == ')' || c == '[' || c == ']') {
            width += 3.8;
        } else {
            width += kCharWidth;
        }
    }
    return bold ? width * 1.1 : width;
}

std::string DecisionText(const Decision& d) {
    switch (d.DecidedBy) {
        case Cause::Nothing: return "PAUSED: nothing kept it playing";
        case Cause::Headset: return "kept playing: headset";
        case Cause::A2dp: return "kept playing: A2DP";
        case Cause::Switch: return "kept playing: switch (EnableUnattendedNotPause)";
        case Cause::NotShown: break;
    }
    return "no headset, no A2DP: paused unless the switch is on (the log does not show which)";
}

}  // namespace

std::string DrawSvg(const std::vector<Event>& events, const std::vector<Decision>& decisions, Axis axis,
                    const std::string& title, std::size_t omittedEvents, std::size_t omittedDecisions) {
    double last = 0;
    for (const Event& e : events) last = std::max(last, e.At);
    for (const Decision& d : decisions) last = std::max(last, d.At);
    const double first = axis == Axis::LineOrder ? 1 : 0;
    const double span = std::max(last - first, axis == Axis::LineOrder ? 1.0 : 10.0);
    const double plotLeft = kLeft + 10, plotRight = kWidth - kRight;
    // The time axis gives part of its width to time and the rest to the order of events, so a
    // burst of events within a millisecond is spread out and a quiet second shrinks; the
    // scale stays monotonic and the ticks give the real time. Line order is linear.
    // Line order is spaced the same way when events were left out, so that the first and the
    // last stretch each get their room.
    std::vector<double> knots;
    if (axis == Axis::Time || omittedEvents + omittedDecisions > 0) {
        for (const Event& e : events) knots.push_back(e.At);
        for (const Decision& d : decisions) knots.push_back(d.At);
        knots.push_back(first);
        knots.push_back(first + span);
        std::sort(knots.begin(), knots.end());
        knots.erase(std::unique(knots.begin(), knots.end()), knots.end());
    }
    auto fraction = [&](double at) {
        if (knots.size() < 2) return (at - first) / span;
        const auto upper = std::upper_bound(knots.begin(), knots.end(), at);
        if (upper == knots.begin()) return 0.0;
        if (upper == knots.end()) return 1.0;
        const std::size_t i = static_cast<std::size_t>(upper - knots.begin()) - 1;
        const double within = (at - knots[i]) / (knots[i + 1] - knots[i]);
        const double n = static_cast<double>(knots.size() - 1);
        const double atKnot = kTimeShare * (knots[i] - first) / span + (1 - kTimeShare) * static_cast<double>(i) / n;
        const double atNext =
            kTimeShare * (knots[i + 1] - first) / span + (1 - kTimeShare) * static_cast<double>(i + 1) / n;
        return atKnot + within * (atNext - atKnot);
    };
    auto x = [&](double at) { return plotLeft + fraction(at) * (plotRight - plotLeft); };

    const double lanesBottom = LaneTop(kLaneCount - 1) + kLibraryLaneHeight;
    const double height = lanesBottom + 90;
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + Num(kWidth) + "\" height=\"" +
         Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
         "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\" font-size=\"" + Num(kFontSize) + "\">\n";
    s += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"16\" y=\"26\" font-size=\"17\" font-weight=\"bold\">" + Escape(title) + "</text>\n";
    const std::string axisNote =
        axis == Axis::Time ? "x: time at which the host saw each event, from its start; bursts are widened and "
                             "quiet stretches narrowed, the ticks give the real time"
                           : "x: LINE ORDER, not time: the log's lines carry no time of day, so events are spaced "
                             "by their line number";
    s += "<text x=\"16\" y=\"46\" fill=\"#333333\">" + Escape(axisNote) + "</text>\n";

    // Lanes.
    for (int lane = 0; lane < kLaneCount; ++lane) {
        const LaneStyle& style = kStyles[static_cast<std::size_t>(lane)];
        s += "<rect x=\"0\" y=\"" + Num(LaneTop(lane)) + "\" width=\"" + Num(kWidth) + "\" height=\"" +
             Num(LaneHeight(lane)) + "\" fill=\"" + style.Fill + "\"/>\n";
        s += "<text x=\"16\" y=\"" + Num(LaneTop(lane) + LaneHeight(lane) / 2 + 5) +
             "\" font-size=\"14\" font-weight=\"bold\" fill=\"" + style.Ink + "\">" + style.Title + "</text>\n";
    }

    // Axis and its ticks.
    // Ticks of a fine step, each drawn only where it has room.
    const double step = NiceStep(span, axis == Axis::Time ? 200 : 10);
    double lastTick = -1e9;
    s += "<line x1=\"" + Num(plotLeft) + "\" y1=\"" + Num(lanesBottom) + "\" x2=\"" + Num(plotRight) + "\" y2=\"" +
         Num(lanesBottom) + "\" stroke=\"#000000\"/>\n";
    for (double t = std::ceil(first / step) * step; t <= first + span + step * 0.01; t += step) {
        if (x(t) - lastTick < 70) continue;
        lastTick = x(t);
        char label[48];
        if (axis == Axis::Time) {
            // As many decimals as the step needs, so that no two ticks read the same.
            const bool seconds = span >= 10000;
            const double unit = seconds ? step / 1000 : step;
            const int decimals = unit >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(unit) - 1e-9));
            std::snprintf(label, sizeof label, seconds ? "+%.*f s" : "+%.*f ms", decimals, seconds ? t / 1000 : t);
        } else {
            std::snprintf(label, sizeof label, "line %.0f", t);
        }
        s += "<line x1=\"" + Num(x(t)) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(x(t)) + "\" y2=\"" +
             Num(lanesBottom + 5) + "\" stroke=\"#dddddd\"/>\n";
        s += "<text x=\"" + Num(x(t)) + "\" y=\"" + Num(lanesBottom + 20) + "\" text-anchor=\"middle\">" + label +
             "</text>\n";
    }

    // Decisions: a line across the lanes and a label in the band above them.
    std::array<double, 2> decisionRows{-1e9, -1e9};
    for (const Decision& d : decisions) {
        const bool kept = !d.Paused && d.DecidedBy != Cause::NotShown;
        const char* ink = d.Paused ? "#c0392b" : (kept ? "#23803a" : "#8a6d00");
        const double at = x(d.At);
        s += "<line x1=\"" + Num(at) + "\" y1=\"" + Num(kTop - 40) + "\" x2=\"" + Num(at) + "\" y2=\"" +
             Num(lanesBottom) + "\" stroke=\"" + ink + "\" stroke-width=\"2\" stroke-dasharray=\"6,4\"/>\n";
        const std::string text = "unattended: " + DecisionText(d);
        std::size_t row = 0;
        while (row + 1 < decisionRows.size() && decisionRows[row] > at) ++row;
        decisionRows[row] = at + TextWidth(text, true) + 10;
        const double y = kTop - 42 + row * 16;
        s += "<text x=\"" + Num(at + 4) + "\" y=\"" + Num(y) + "\" font-weight=\"bold\" fill=\"" + ink + "\">" +
             Escape(text) + "</text>\n";
    }

    // Events, each lane with its label rows filled from the left.
    std::array<std::array<double, kLabelRows>, kLaneCount> rows{};
    for (auto& lane : rows) lane.fill(-1e9);
    for (const Event& e : events) {
        const int lane = static_cast<int>(e.EventLane);
        const LaneStyle& style = kStyles[static_cast<std::size_t>(lane)];
        const double at = x(e.At);
        const double base = LaneTop(lane) + LaneHeight(lane) - 10;
        s += "<g><title>" + Escape(e.Detail) + "</title>";
        if (e.FromHost) {
            s += "<circle cx=\"" + Num(at) + "\" cy=\"" + Num(base) + "\" r=\"5\" fill=\"" + style.Ink + "\"/>";
        } else {
            s += "<line x1=\"" + Num(at) + "\" y1=\"" + Num(base - 6) + "\" x2=\"" + Num(at) + "\" y2=\"" +
                 Num(base + 6) + "\" stroke=\"" + style.Ink + "\" stroke-width=\"1.5\"/>";
        }
        const int usable = lane == static_cast<int>(Lane::Library) ? 3 : kLabelRows;
        const double width = TextWidth(e.Label, e.FromHost);
        // A label that would run past the right edge ends at its mark instead.
        const bool flip = at + width + 4 > kWidth - 4;
        const double left = flip ? at - width - 2 : at;
        for (int row = 0; row < usable; ++row) {
            double& end = rows[static_cast<std::size_t>(lane)][static_cast<std::size_t>(row)];
            if (end > left) continue;
            const double y = base - 12 - row * (kFontSize + 3);
            s += "<line x1=\"" + Num(at) + "\" y1=\"" + Num(base - 6) + "\" x2=\"" + Num(at) + "\" y2=\"" + Num(y + 2) +
                 "\" stroke=\"" + style.Ink + "\" stroke-opacity=\"0.35\"/>";
            s += "<text x=\"" + Num(flip ? at - 2 : at + 2) + "\" y=\"" + Num(y) + "\" fill=\"" + style.Ink +
                 (flip ? "\" text-anchor=\"end" : "") + (e.FromHost ? "\" font-weight=\"bold\">" : "\">") +
                 Escape(e.Label) + "</text>";
            end = (flip ? at : at + width) + 8;
            break;
        }
        s += "</g>\n";
    }

    // Legend.
    const double ly = lanesBottom + 52;
    s += "<circle cx=\"22\" cy=\"" + Num(ly - 4) + "\" r=\"5\" fill=\"#333333\"/>";
    s += "<text x=\"32\" y=\"" + Num(ly) + "\">seen by the host</text>";
    s += "<line x1=\"172\" y1=\"" + Num(ly - 10) + "\" x2=\"172\" y2=\"" + Num(ly + 2) + "\" stroke=\"#333333\"/>";
    s += "<text x=\"180\" y=\"" + Num(ly) + "\">one of the library's lines</text>";
    s += "<line x1=\"372\" y1=\"" + Num(ly - 4) + "\" x2=\"400\" y2=\"" + Num(ly - 4) +
         "\" stroke=\"#c0392b\" stroke-width=\"2\" stroke-dasharray=\"6,4\"/>";
    s += "<text x=\"406\" y=\"" + Num(ly) + "\">an unattended pause decision and what decided it</text>";
    char counts[96];
    std::snprintf(counts, sizeof counts, "%zu events, %zu decisions; point at a mark for its whole text", events.size(),
                  decisions.size());
    s += "<text x=\"760\" y=\"" + Num(ly) + "\" fill=\"#555555\">" + counts + "</text>\n";
    if (omittedEvents + omittedDecisions > 0) {
        char left[200];
        std::snprintf(left, sizeof left,
                      "only the first and the last are drawn: %zu events and %zu decisions between them are left out",
                      omittedEvents, omittedDecisions);
        s += "<text x=\"16\" y=\"" + Num(ly + 20) + "\" font-weight=\"bold\" fill=\"#c0392b\">" + left + "</text>\n";
    }
    s += "</svg>\n";
    return s;
}

}  // namespace Timeline
