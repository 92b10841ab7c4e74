// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A source: something on the buses or the sound server that the bridge follows and turns
// into signals for the policy or into the accessory state. The service and --status make
// the same sources from one list; --status only looks (nothing is inhibited or published).
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/dormivo-bridge/Config.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Policy.h"

namespace Bridge {

enum class Accessory { Headphones, BluetoothAudio };

// What a source is made with.
struct SourceContext {
    sdbus::IConnection& Session;
    sdbus::IConnection* System;  // null when the system bus is missing
    Loop& Events;
    const Config& Settings;
    // --status: follow and describe, but take no inhibitor and publish nothing.
    bool LookOnly = false;
    // The policy's input (the service's; empty for --status). initial: the state found at
    // start, not a change.
    std::function<void(Signal signal, const std::string& why, bool initial)> OnSignal;
    // An accessory came or went (the service's; empty for --status): told before the
    // registry value that the library watches is written.
    std::function<void(Accessory accessory, bool connected)> OnAccessory;
    // An inhibitor ("sleep", "idle") taken, with its why, or closed (the service's timeline).
    std::function<void(const char* what, bool held, const std::string& why)> OnInhibitor;
};

// logind's inhibitors, for the source that offers them: a delay on sleep, held until the
// players have been told, and a block on idle, held while a player plays on unattended.
class Inhibitors {
  public:
    virtual ~Inhibitors() = default;
    // Asks for it (answered later); nothing when it is held or asked for already.
    virtual void TakeSleep() = 0;
    virtual bool HoldsSleep() const = 0;
    // The machine may go on with a sleep.
    virtual void ReleaseSleep() = 0;
    // why: what logind shows for it ("playing through headphones").
    virtual void TakeIdle(const std::string& why) = 0;
    virtual bool HoldsIdle() const = 0;
    virtual void ReleaseIdle() = 0;
};

class Source {
  public:
    virtual ~Source() = default;
    // Looks for its peer, reads its state and follows it; each finding is printed.
    virtual void Start() = 0;
    // The peer is there now.
    virtual bool Present() const = 0;
    // Its lines in the --status report.
    virtual std::vector<std::string> Describe() const = 0;
    // Has finished its first look (for --status, which waits for it).
    virtual bool Settled() const { return true; }
    virtual Inhibitors* Inhibit() { return nullptr; }
};

struct SourceKind {
    const char* Name;  // in the --status report: "NAME: missing" when it could not be made
    bool OnSystemBus;  // made only with a system bus, and dropped when it goes
    bool Config::*Enabled;
    std::unique_ptr<Source> (*Make)(const SourceContext& context);
};

// What an accessory source reports each change to: the service first, then the registry value
// that the library watches; nothing for --status.
std::function<void(bool connected)> AccessoryReport(const SourceContext& context, Accessory accessory);

// Every source, in the order they start (and the reverse order they stop) and are reported.
const std::vector<SourceKind>& Sources();

// "logind on, screen saver off, ...": the config's switch of each source, in the list's order.
std::string SourceSwitches(const Config& config);

class Mpris;

// A source that was made, for the report (the kinds not made are reported missing or off).
struct ReportedSource {
    const SourceKind* Kind;
    const Source* Made;
};
// The lines of --status: the config and its [sources] switches, the buses, each source's own
// lines, the players and the accessory values. The same for the running bridge and a look.
std::vector<std::string> ReportLines(const Config& config, bool systemBus, const std::vector<ReportedSource>& made,
                                     const Mpris& players);

// Makes and starts one; null, with a line on stderr, when its bus failed under it (the bus's
// loss is then seen by the loop).
std::unique_ptr<Source> StartSource(const SourceKind& kind, const SourceContext& context);

}  // namespace Bridge
