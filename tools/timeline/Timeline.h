// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A sleep cycle as a picture: every event the host saw, on one time axis, in one lane each
// for power, window, player and accessories (and the library's other lines below them),
// with each unattended pause decision marked with what decided it.
//
// The host feeds what it sees as it happens, stamped with the time it saw it; dormivo-log
// feeds the lines of a log file, which carry no time, stamped with their line number.
// Every call may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Timeline {

enum class Lane { Power, Window, Player, Accessories, Library };
inline constexpr int kLaneCount = 5;
const char* LaneName(Lane lane);

enum class Axis { Time, LineOrder };

// A picture stays one that renders whatever was recorded: the first kHeadEvents and the last
// kTailEvents events are drawn and the ones between them counted (decisions likewise); a
// label is at most kLabelBytes, a mark's whole text at most kDetailBytes (cut at a
// character).
inline constexpr std::size_t kHeadEvents = 2000;
inline constexpr std::size_t kTailEvents = 2000;
inline constexpr std::size_t kHeadDecisions = 200;
inline constexpr std::size_t kTailDecisions = 200;
inline constexpr std::size_t kLabelBytes = 48;
inline constexpr std::size_t kDetailBytes = 1000;

// Whether a timeline can be written to path, found out before anything is recorded: false
// with error saying why ("cannot write the timeline to PATH: No such file or directory").
// Nothing is left behind at path.
bool CheckOutputPath(const std::string& path, std::string& error);

// text cut to at most bytes bytes at a character boundary, with "..." in place of the rest.
std::string Shorten(std::string_view text, std::size_t bytes);

struct Event {
    double At = 0;  // milliseconds since the start, or the line number
    Lane EventLane = Lane::Library;
    bool FromHost = false;  // seen by the host itself; otherwise one of the library's lines
    std::string Label;      // short, drawn beside the mark
    std::string Detail;     // the whole text, shown when the mark is pointed at
};

// What kept playback alive, or that nothing did, on one unattended transition.
enum class Cause { Headset, A2dp, Switch, Nothing, NotShown };
const char* CauseName(Cause cause);  // "headset", "A2DP", "switch", "nothing", ...

struct Decision {
    double At = 0;
    bool Paused = false;
    Cause DecidedBy = Cause::Nothing;
};

class Recorder {
  public:
    explicit Recorder(Axis axis);

    // What the host itself did or saw.
    void PowerBroadcast(std::uint32_t flags, const std::string& name);
    void WindowMessage(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam);
    void Callback(std::uint32_t code, const std::string& name);
    void RegistryChange(const std::string& key, const std::string& value, const std::string& data);
    void HostStep(const std::string& text);  // InitDormivo, DeInitDormivo, ...
    // One of the library's debug lines (UTF-8, line end or not), or a line of a log file.
    void LibraryLine(std::string_view line);
    // A line of a log file, placed by its line number (Axis::LineOrder).
    void LogFileLine(std::size_t number, std::string_view line);

    // Closes an open decision (the cycle ended) and gives what was recorded (the first and
    // the last, see kHeadEvents), and how many were left out between them.
    std::vector<Event> Events();
    std::vector<Decision> Decisions();
    std::size_t OmittedEvents();
    std::size_t OmittedDecisions();

    // The picture, self-contained SVG.
    std::string Svg(const std::string& title);
    // Writes Svg to path; false with error set when it cannot.
    bool WriteSvg(const std::string& path, const std::string& title, std::string& error);

  private:
    double Now();
    void AddLibraryLine(std::string_view line);
    void Add(Lane lane, bool fromHost, std::string label, std::string detail);
    void CloseDecision();

    Axis axis_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex lock_;
    double lines_ = 0;
    std::vector<Event> events_;     // the first kHeadEvents
    std::deque<Event> lastEvents_;  // then the last kTailEvents
    std::size_t omittedEvents_ = 0;
    std::vector<Decision> decisions_;
    std::deque<Decision> lastDecisions_;
    std::size_t omittedDecisions_ = 0;
    // An unattended transition whose outcome is not known yet.
    struct Open {
        double At = 0;
        std::optional<bool> Headset, A2dp;
        bool Paused = false;
    };
    std::optional<Open> open_;
};

// The SVG of recorded events and decisions on the given axis; omitted: how many were left out
// between the first and the last (said in the picture).
std::string DrawSvg(const std::vector<Event>& events, const std::vector<Decision>& decisions, Axis axis,
                    const std::string& title, std::size_t omittedEvents = 0, std::size_t omittedDecisions = 0);

}  // namespace Timeline
