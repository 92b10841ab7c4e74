// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/timeline/Timeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "Runtime/LogLine.h"

namespace Timeline {

namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// The library's text without its line end, the logger's columns and its "[Dormivo] " tag.
std::string Trimmed(std::string_view line) {
    std::string_view text = LogLine::StripLineEnd(line);
    const LogLine::Fields fields = LogLine::Parse(text);
    std::string_view message = fields.LineKind == LogLine::Kind::Text ? text : fields.Message;
    while (!message.empty() && (message.front() == '\n' || message.front() == ' ')) message.remove_prefix(1);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.remove_suffix(1);
    }
    for (const std::string_view tag : {"[Dormivo] ", "[Dormivo]: ", "[Dormivo]"}) {
        if (message.substr(0, tag.size()) == tag) {
            message.remove_prefix(tag.size());
            break;
        }
    }
    return std::string(message);
}

Lane LaneOf(std::string_view text) {
    if (Has(text, "Message=0x")) return Lane::Window;
    if (Has(text, "POWER_STATE_") || Has(text, "POWER_RESUME") || Has(text, "Power State Flags")) return Lane::Power;
    if (Has(text, "pfnChangeState") || Has(text, "DoUnattended") || Has(text, "DoSuspend") ||
        Has(text, "g_pfnKeepUnattendedModeMoreTime") || Has(text, "g_bNeedMorePower")) {
        return Lane::Player;
    }
    if (Has(text, "HEADSET") || Has(text, "A2DP") || Has(text, "HeadSet_")) return Lane::Accessories;
    return Lane::Library;
}

}  // namespace

const char* LaneName(Lane lane) {
    switch (lane) {
        case Lane::Power: return "power";
        case Lane::Window: return "window";
        case Lane::Player: return "player";
        case Lane::Accessories: return "accessories";
        case Lane::Library: return "library";
    }
    return "library";
}

const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::Headset: return "headset";
        case Cause::A2dp: return "A2DP";
        case Cause::Switch: return "switch";
        case Cause::Nothing: return "nothing";
        case Cause::NotShown: return "not shown";
    }
    return "not shown";
}

Recorder::Recorder(Axis axis) : axis_(axis) {}

double Recorder::Now() {
    if (axis_ == Axis::LineOrder) return lines_;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

// Keeps the first head items in first, then the last tail ones in last, counting the rest.
template <typename T>
void Keep(T item, std::vector<T>& first, std::deque<T>& last, std::size_t& omitted, std::size_t head,
          std::size_t tail) {
    if (first.size() < head) {
        first.push_back(std::move(item));
        return;
    }
    last.push_back(std::move(item));
    if (last.size() > tail) {
        last.pop_front();
        ++omitted;
    }
}

template <typename T>
std::vector<T> Kept(const std::vector<T>& first, const std::deque<T>& last) {
    std::vector<T> all(first);
    all.insert(all.end(), last.begin(), last.end());
    return all;
}

}  // namespace

std::string Shorten(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    std::size_t keep = bytes >= 3 ? bytes - 3 : 0;
    // Back to the first byte of a character: never half of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return std::string(text.substr(0, keep)) + "...";
}

bool CheckOutputPath(const std::string& path, std::string& error) {
    const auto fail = [&](int e) {
        error = "cannot write the timeline to " + path + ": " + std::strerror(e);
        return false;
    };
    if (path.empty()) {
        error = "the timeline needs a file name (FILE.svg)";
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) {
            error = "cannot write the timeline to " + path + ": it is not a regular file";
            return false;
        }
        return ::access(path.c_str(), W_OK) == 0 ? true : fail(errno);
    }
    if (errno != ENOENT) return fail(errno);
    // Made and removed again: the folder takes a new file (or says why not).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return fail(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

void Recorder::Add(Lane lane, bool fromHost, std::string label, std::string detail) {
    Keep(Event{Now(), lane, fromHost, Shorten(label, kLabelBytes), Shorten(detail, kDetailBytes)}, events_, lastEvents_,
         omittedEvents_, kHeadEvents, kTailEvents);
}

// The outcome of the open unattended transition: a pause, else the first check that said
// "connected", else (both said no and no pause came) the switch. A log file does not show
// the pause itself, so there "no and no" stays open between nothing and the switch.
void Recorder::CloseDecision() {
    if (!open_) return;
    Decision d;
    d.At = open_->At;
    d.Paused = open_->Paused;
    if (open_->Paused) {
        d.DecidedBy = Cause::Nothing;
    } else if (open_->Headset.value_or(false)) {
        d.DecidedBy = Cause::Headset;
    } else if (open_->A2dp.value_or(false)) {
        d.DecidedBy = Cause::A2dp;
    } else if (open_->A2dp.has_value() && axis_ == Axis::Time) {
        d.DecidedBy = Cause::Switch;
    } else {
        d.DecidedBy = Cause::NotShown;
    }
    Keep(d, decisions_, lastDecisions_, omittedDecisions_, kHeadDecisions, kTailDecisions);
    open_.reset();
}

void Recorder::PowerBroadcast(std::uint32_t flags, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    CloseDecision();
    const std::string hex = Hex(flags);
    Add(Lane::Power, true, name,
        "the host broadcast " + name + (name.find(hex) == std::string::npos ? " (" + hex + ")" : ""));
}

void Recorder::WindowMessage(std::uint32_t message, std::uint64_t wParam, std::uint64_t lParam) {
    std::lock_guard<std::mutex> guard(lock_);
    char label[64];
    std::snprintf(label, sizeof label, "0x%04X %s", message, Hex(wParam).c_str());
    Add(Lane::Window, true, label,
        "the plug-in window received message " + std::string(label) + " lparam=" + Hex(lParam));
}

void Recorder::Callback(std::uint32_t code, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    Add(Lane::Player, true, name, "the host's callback received " + std::to_string(code) + " " + name);
    if (name == "PAUSE_STATE" && open_) {
        open_->Paused = true;
        CloseDecision();
    }
}

void Recorder::RegistryChange(const std::string& key, const std::string& value, const std::string& data) {
    std::lock_guard<std::mutex> guard(lock_);
    Add(Lane::Accessories, true, value + " = " + data, "registry " + key + " " + value + " = " + data);
}

void Recorder::HostStep(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    CloseDecision();
    Add(Lane::Library, true, text, "the host: " + text);
}

void Recorder::LibraryLine(std::string_view line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_ += 1;
    AddLibraryLine(line);
}

void Recorder::LogFileLine(std::size_t number, std::string_view line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_ = static_cast<double>(number);
    AddLibraryLine(line);
}

void Recorder::AddLibraryLine(std::string_view line) {
    const std::string text = Trimmed(line);
    if (text.empty()) return;
    const Lane lane = LaneOf(text);
    if (Has(text, "DoUnattended")) {
        CloseDecision();
        open_ = Open{Now(), {}, {}, false};
    } else if (open_ && Has(text, "HeadSet_")) {
        open_->Headset = Has(text, "HeadSet_CONNECTED");
    } else if (open_ && Has(text, "BTSF_A2DP_")) {
        open_->A2dp = Has(text, "BTSF_A2DP_CONNECTED");
    } else if (open_ &&
               (lane == Lane::Power || Has(text, "g_pfnKeepUnattendedModeMoreTime") || Has(text, "pfnChangeState"))) {
        // The keep-alive follows the decision; a new transition ends it too.
        CloseDecision();
    }
    std::string label = text;
    if (lane == Lane::Window) {
        const std::size_t flags = text.find("dwPmFlags=");
        label = flags == std::string::npos ? text : "posts 0x0D2A " + text.substr(flags + 10);
    }
    for (const std::string_view owner : {"CBasePowerStateMethod1::", "CBasePowerStateMethod::", "CDormivo::"}) {
        if (label.rfind(owner, 0) == 0) label.erase(0, owner.size());
    }
    std::string_view detail = line;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    Add(lane, false, label, std::string(detail));
}

std::vector<Event> Recorder::Events() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseDecision();
    return Kept(events_, lastEvents_);
}

std::vector<Decision> Recorder::Decisions() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseDecision();
    return Kept(decisions_, lastDecisions_);
}

std::size_t Recorder::OmittedEvents() {
    std::lock_guard<std::mutex> guard(lock_);
    return omittedEvents_;
}

std::size_t Recorder::OmittedDecisions() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseDecision();
    return omittedDecisions_;
}

std::string Recorder::Svg(const std::string& title) {
    const std::vector<Event> events = Events();
    const std::vector<Decision> decisions = Decisions();
    return DrawSvg(events, decisions, axis_, title, OmittedEvents(), OmittedDecisions());
}

bool Recorder::WriteSvg(const std::string& path, const std::string& title, std::string& error) {
    const std::string svg = Svg(title);
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << svg;
    out.close();
    if (!out) {
        error = "cannot write the timeline to " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

}  // namespace Timeline
