// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The policy: which power transitions the session's signals stand for. One table, with
// defaults here and overrides from the config file; nothing else in the bridge decides it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dormivo/Types.h"

namespace Bridge {

// What the sources report, each as the edge of a condition (idle, locked, screen saver
// active, preparing for sleep) or of its end.
enum class Signal { Idle, Unidle, Lock, Unlock, ScreenSaverOn, ScreenSaverOff, Sleep, Wake };
inline constexpr std::size_t kSignalCount = 8;

// "idle", "unidle", "lock", "unlock", "screensaver", "screensaver-off", "sleep", "wake": the
// keys of the config file's [transitions] section.
const char* SignalName(Signal signal);
std::optional<Signal> SignalByName(std::string_view name);

struct PolicyTable {
    std::array<std::vector<DWORD>, kSignalCount> Transitions;

    std::vector<DWORD>& operator[](Signal s) { return Transitions[static_cast<std::size_t>(s)]; }
    const std::vector<DWORD>& operator[](Signal s) const { return Transitions[static_cast<std::size_t>(s)]; }

    // idle: idle; lock and screensaver: unattended; sleep: unattended then suspend; every
    // end (unidle, unlock, screensaver-off, wake): resume.
    static PolicyTable Defaults();
};

// "unattended suspend", "none", or numbers: the config file's form of one row.
std::optional<std::vector<DWORD>> ParseTransitions(std::string_view text);
std::string DescribeTransitions(const std::vector<DWORD>& transitions);

class Policy {
  public:
    explicit Policy(PolicyTable table = PolicyTable::Defaults()) : table_(std::move(table)) {}

    // A source's report. Returns the transitions to broadcast now, in order: none when the
    // condition was already in that state (a lock seen both as the Lock signal and as
    // LockedHint counts once), and a resume only once per cycle: after a transition that
    // left the attended state, until the next resume.
    std::vector<DWORD> OnSignal(Signal signal);

    // A condition that holds when the bridge starts is taken as it is: no transition.
    void Assume(Signal signal);

    bool CycleOpen() const { return cycleOpen_; }
    const PolicyTable& Table() const { return table_; }

  private:
    // Records the edge; false when the condition already was in that state.
    bool Edge(Signal signal);

    PolicyTable table_;
    std::array<bool, 4> conditions_{};  // idle, locked, screen saver, sleeping
    bool cycleOpen_ = false;
};

}  // namespace Bridge
