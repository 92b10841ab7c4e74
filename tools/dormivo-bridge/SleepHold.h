// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The sleep hold: while logind waits on the bridge's delay inhibitor, the machine sleeps only
// once every transition of the sleep has reached the plug-in window and every player call
// made for it has been answered. This is the bookkeeping alone: the service owns the
// inhibitor and the time-out, asks Due() after each event and releases when it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Bridge {

class SleepHold {
  public:
    // A sleep starts while the inhibitor is held. False when a hold is already running (the
    // first one's start and time-out stand).
    bool Begin(std::uint64_t nowMs);
    // The sleep's transitions have all been broadcast: the hold covers those and no later.
    void Sealed() {
        until_ = broadcast_;
        sealed_ = true;
    }

    // A transition went out to at least one queue; its window message has been handled.
    void Broadcast() { ++broadcast_; }
    void Handled() { ++handled_; }
    // Player calls made; one of them answered (or failed, timed out, lost its player).
    void CallsMade(std::size_t calls) { outstanding_ += calls; }
    void CallAnswered() {
        if (outstanding_ > 0) --outstanding_;
    }

    bool Holding() const { return holding_; }
    // Holding, the sleep's transitions all broadcast, and everything the hold waits for done.
    bool Due() const { return holding_ && sealed_ && handled_ >= until_ && outstanding_ == 0; }
    // Ends the hold: how long it lasted, or nothing when none was running.
    std::optional<std::uint64_t> End(std::uint64_t nowMs);

  private:
    // The window messages of the transitions broadcast so far come in the order they were
    // broadcast, so two counters tell which have been seen.
    std::uint64_t broadcast_ = 0;
    std::uint64_t handled_ = 0;
    std::uint64_t until_ = 0;  // the broadcast count that ends the sleep's transitions
    std::size_t outstanding_ = 0;
    bool holding_ = false;
    bool sealed_ = false;
    std::uint64_t start_ = 0;
};

}  // namespace Bridge
