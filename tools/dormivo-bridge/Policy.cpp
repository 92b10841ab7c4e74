// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Policy.h"

#include "dormivo/Power.h"
#include "tools/common/PowerEvent.h"

namespace Bridge {

namespace {

constexpr const char* kSignalNames[kSignalCount] = {"idle",        "unidle",          "lock",  "unlock",
                                                    "screensaver", "screensaver-off", "sleep", "wake"};

// The condition a signal starts or ends, and which of the two it is.
struct ConditionEdge {
    std::size_t Condition;
    bool On;
};

ConditionEdge EdgeOf(Signal signal) {
    switch (signal) {
        case Signal::Idle: return {0, true};
        case Signal::Unidle: return {0, false};
        case Signal::Lock: return {1, true};
        case Signal::Unlock: return {1, false};
        case Signal::ScreenSaverOn: return {2, true};
        case Signal::ScreenSaverOff: return {2, false};
        case Signal::Sleep: return {3, true};
        case Signal::Wake: return {3, false};
    }
    return {0, false};
}

}  // namespace

const char* SignalName(Signal signal) { return kSignalNames[static_cast<std::size_t>(signal)]; }

std::optional<Signal> SignalByName(std::string_view name) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (name == kSignalNames[i]) return static_cast<Signal>(i);
    }
    return std::nullopt;
}

PolicyTable PolicyTable::Defaults() {
    PolicyTable t;
    t[Signal::Idle] = {POWER_STATE_IDLE};
    t[Signal::Lock] = {POWER_STATE_UNATTENDED};
    t[Signal::ScreenSaverOn] = {POWER_STATE_UNATTENDED};
    t[Signal::Sleep] = {POWER_STATE_UNATTENDED, POWER_STATE_SUSPEND};
    for (Signal end : {Signal::Unidle, Signal::Unlock, Signal::ScreenSaverOff, Signal::Wake}) t[end] = {kResumeFlags};
    return t;
}

std::optional<std::vector<DWORD>> ParseTransitions(std::string_view text) {
    std::vector<DWORD> result;
    bool none = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == ',') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ',') ++end;
        const std::string_view word = text.substr(i, end - i);
        i = end;
        if (word == "none") {
            none = true;
            continue;
        }
        const auto flags = PowerEvent::ParseFlags(word);
        if (!flags) return std::nullopt;
        result.push_back(*flags);
    }
    // "none" stands alone; an empty value says nothing at all.
    if (none ? !result.empty() : result.empty()) return std::nullopt;
    return result;
}

std::string DescribeTransitions(const std::vector<DWORD>& transitions) {
    if (transitions.empty()) return "none";
    std::string text;
    for (DWORD t : transitions) {
        if (!text.empty()) text += ", ";
        text += PowerEvent::Describe(t);
    }
    return text;
}

bool Policy::Edge(Signal signal) {
    const ConditionEdge edge = EdgeOf(signal);
    if (conditions_[edge.Condition] == edge.On) return false;
    conditions_[edge.Condition] = edge.On;
    return true;
}

void Policy::Assume(Signal signal) { Edge(signal); }

std::vector<DWORD> Policy::OnSignal(Signal signal) {
    if (!Edge(signal)) return {};
    std::vector<DWORD> out;
    for (DWORD flags : table_[signal]) {
        if (flags == kResumeFlags) {
            if (!cycleOpen_) continue;
            cycleOpen_ = false;
        } else {
            cycleOpen_ = true;
        }
        out.push_back(flags);
    }
    return out;
}

}  // namespace Bridge
