// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logind source: the session's lock and idle state, the machine's sleep, and the delay
// inhibitor that holds a sleep until the players have been told.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dormivo/Ownership.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Policy.h"

namespace Bridge {

class Logind {
  public:
    // initial: the state found at start (or when logind appears), not a change.
    using SignalHandler = std::function<void(Signal signal, const std::string& why, bool initial)>;

    // inhibit: take the sleep inhibitor (not for --status, which only looks).
    Logind(sdbus::IConnection& system, Loop& loop, SignalHandler onSignal, bool inhibit = true);
    ~Logind();

    // Looks for logind and the session, reads their state, follows both and takes the
    // inhibitor. Each finding is printed; without logind it keeps watching for it.
    void Start();

    bool Present() const { return !owner_.Owner().empty(); }
    const std::string& SessionPath() const { return sessionPath_; }
    const std::string& SessionFound() const { return sessionHow_; }

    // Inhibit("sleep", "dormivo-bridge", ..., "delay"), answered later; onTaken runs then.
    void TakeInhibitor(std::function<void()> onTaken = {});
    bool HoldsInhibitor() const { return static_cast<bool>(inhibitor_); }
    // The first look for the session (and its state) has been answered, or has given up.
    bool LookedUp() const { return lookedUp_; }
    // Closes the inhibitor: logind may go on with the sleep.
    void ReleaseInhibitor();

  private:
    void Setup();
    void Forget();
    enum class Step { ById, ByPid, ByUser, Display };
    void LookForSession(Step step);
    void AskDisplay(const std::string& userPath);
    void FoundSession(const std::string& path, const std::string& how);
    // followNew: a session made later is followed (not after a time-out).
    void NoSession(bool followNew);
    void ReadSessionState();
    void OnSessionProperties(sdbus::Message& m);

    sdbus::IConnection& bus_;
    Loop& loop_;
    SignalHandler onSignal_;
    DBus::NameOwner owner_;
    std::unique_ptr<sdbus::IProxy> manager_;
    std::unique_ptr<sdbus::IProxy> user_;     // the Display read's
    std::unique_ptr<sdbus::IProxy> session_;  // the session state read's
    std::uint64_t search_ = 0;                // answers of an earlier search are dropped
    bool lookedUp_ = false;
    std::string sessionPath_;
    std::string sessionHow_;
    sdbus::Slot sleepMatch_, sessionNewMatch_, lockMatch_, unlockMatch_, propertiesMatch_;
    Loop::TimerId settle_ = 0;
    bool inhibit_;
    Platform::UniqueFd inhibitor_;
    bool inhibitPending_ = false;
};

}  // namespace Bridge
