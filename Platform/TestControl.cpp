// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Platform/TestControl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/registry/RegistryStore.h"
#include "dormivo/Kernel.h"

namespace {

using Platform::FaultPoint;
using Platform::kFaultPointCount;

struct Fault {
    bool Armed = false;
    DWORD Error = 0;
    PlatformTest::FaultMode Mode = PlatformTest::FaultMode::Nth;
    unsigned Remaining = 0;  // Nth: calls to let pass before the failing one
};

enum Hold { kNotHeld, kHeld, kHeldAndWaiting };

// Fixed in size, one slot a point: a call looks itself up without allocating.
struct FaultState {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::array<Fault, kFaultPointCount> Faults{};
    std::array<unsigned, kFaultPointCount> Calls{};
    std::array<Hold, kFaultPointCount> Holds{};
    std::map<std::string, unsigned> Counters;
    std::vector<std::string> Trace;
};

FaultState& State() {
    static FaultState* state = new FaultState;
    return *state;
}

// Nothing armed: CheckFault costs one relaxed load and a map update for the count.
std::atomic<int> g_armed{0};
std::atomic<bool> g_counting{false};

struct IdentityState {
    std::mutex Mutex;
    bool HasModuleFileName = false;
    std::u16string ModuleFileName;
    int VersionMode = -1;
    WORD Version[4] = {0, 0, 0, 0};
};

IdentityState& Identity() {
    static IdentityState* state = new IdentityState;
    return *state;
}

void Rearm(FaultState& s) {
    int armed = 0;
    for (std::size_t i = 0; i < kFaultPointCount; ++i) armed += (s.Faults[i].Armed ? 1 : 0) + (s.Holds[i] != kNotHeld);
    g_armed.store(armed, std::memory_order_release);
}

// A name a test gives: a point of the table, or a loud refusal (a misspelt name would
// otherwise arm nothing, and the test would pass whatever the call does).
std::size_t Slot(const char* call) {
    const std::optional<FaultPoint> point = Platform::FaultPointNamed(call != nullptr ? call : "");
    if (!point) {
        throw std::invalid_argument(std::string("no platform call has the fault point \"") +
                                    (call != nullptr ? call : "") + "\"");
    }
    return static_cast<std::size_t>(*point);
}

}  // namespace

namespace Platform {

std::optional<FaultPoint> FaultPointNamed(std::string_view name) {
    for (std::size_t i = 0; i < kFaultPointCount; ++i) {
        if (kFaultPointNames[i] == name) return static_cast<FaultPoint>(i);
    }
    return std::nullopt;
}

bool CheckFault(FaultPoint point, DWORD* error) {
    if (g_armed.load(std::memory_order_acquire) == 0 && !g_counting.load(std::memory_order_relaxed)) {
        return false;
    }
    FaultState& s = State();
    CancelGuard guard;
    const auto slot = static_cast<std::size_t>(point);
    std::unique_lock<std::mutex> lock(s.Mutex);
    if (g_counting.load(std::memory_order_relaxed)) ++s.Calls[slot];
    if (s.Holds[slot] != kNotHeld) {
        s.Holds[slot] = kHeldAndWaiting;
        s.Changed.notify_all();
        s.Changed.wait(lock, [&] { return s.Holds[slot] == kNotHeld; });
    }
    Fault& f = s.Faults[slot];
    if (!f.Armed) return false;
    const DWORD e = f.Error;
    if (f.Mode == PlatformTest::FaultMode::Nth) {
        if (f.Remaining > 0) {
            --f.Remaining;
            return false;
        }
        f = Fault{};
        Rearm(s);
    }
    SetLastError(e);
    if (error != nullptr) *error = e;
    return true;
}

void ResetFaults() {
    FaultState& s = State();
    GuardedLock lock(s.Mutex);
    s.Faults.fill(Fault{});
    s.Calls.fill(0);
    s.Holds.fill(kNotHeld);
    g_counting.store(false);
    Rearm(s);
    s.Changed.notify_all();
}

void ResetCounters() {
    FaultState& s = State();
    GuardedLock lock(s.Mutex);
    s.Counters.clear();
    s.Trace.clear();
}

void ResetIdentity() {
    IdentityState& id = Identity();
    GuardedLock lock(id.Mutex);
    id.HasModuleFileName = false;
    id.ModuleFileName.clear();
    id.VersionMode = -1;
}

bool ModuleFileNameOverride(std::u16string& path) {
    IdentityState& id = Identity();
    GuardedLock lock(id.Mutex);
    if (!id.HasModuleFileName) return false;
    path = id.ModuleFileName;
    return true;
}

int ExeVersionOverride(WORD out[4]) {
    IdentityState& id = Identity();
    GuardedLock lock(id.Mutex);
    if (id.VersionMode == 1) std::copy(id.Version, id.Version + 4, out);
    return id.VersionMode;
}

}  // namespace Platform

namespace PlatformTest {

void FailCall(const char* call, DWORD error, FaultMode mode, unsigned n) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    Fault f;
    f.Armed = true;
    f.Error = error;
    f.Mode = mode;
    f.Remaining = n > 0 ? n - 1 : 0;
    s.Faults[slot] = f;
    Rearm(s);
}

void ClearFault(const char* call) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Faults[slot] = Fault{};
    Rearm(s);
}

void ClearFaults() {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Faults.fill(Fault{});
    Rearm(s);
}

void CountCalls(bool on) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    if (on && !g_counting.load()) s.Calls.fill(0);
    g_counting.store(on);
}

unsigned CallCount(const char* call) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    return s.Calls[slot];
}

void HoldCall(const char* call) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Holds[slot] = kHeld;
    Rearm(s);
}

bool WaitUntilHeld(const char* call, DWORD dwMilliseconds) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::CancelGuard guard;
    std::unique_lock<std::mutex> lock(s.Mutex);
    return s.Changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                              [&] { return s.Holds[slot] == kHeldAndWaiting; });
}

void ReleaseCall(const char* call) {
    const std::size_t slot = Slot(call);
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Holds[slot] = kNotHeld;
    Rearm(s);
    s.Changed.notify_all();
}

void SetModuleFileName(const std::u16string& devicePath) {
    IdentityState& id = Identity();
    Platform::GuardedLock lock(id.Mutex);
    id.HasModuleFileName = true;
    id.ModuleFileName = devicePath;
}

void ClearModuleFileName() {
    IdentityState& id = Identity();
    Platform::GuardedLock lock(id.Mutex);
    id.HasModuleFileName = false;
}

void SetExeVersion(WORD major, WORD minor, WORD build, WORD revision) {
    IdentityState& id = Identity();
    Platform::GuardedLock lock(id.Mutex);
    id.VersionMode = 1;
    id.Version[0] = major;
    id.Version[1] = minor;
    id.Version[2] = build;
    id.Version[3] = revision;
}

void SetNoExeVersion() {
    IdentityState& id = Identity();
    Platform::GuardedLock lock(id.Mutex);
    id.VersionMode = 0;
}

void ClearExeVersion() {
    IdentityState& id = Identity();
    Platform::GuardedLock lock(id.Mutex);
    id.VersionMode = -1;
}

void CountEvent(const char* name) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    ++s.Counters[name];
}

unsigned EventCount(const char* name) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    const auto it = s.Counters.find(name);
    return it == s.Counters.end() ? 0 : it->second;
}

void SetDeviceRoot(const std::string& hostPath) {
    Platform::SetDeviceRootOverride(hostPath);
    Platform::CloseRegistry();
}

void TraceEvent(const std::string& event) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Trace.push_back(event);
}

std::vector<std::string> TakeTrace() {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    std::vector<std::string> out;
    out.swap(s.Trace);
    return out;
}

std::size_t OpenHandleCount() { return Platform::HandleCount() + Platform::KeyHandleCount(); }
void SetNextHandleValue(DWORD value) { Platform::SetNextHandle(value); }
void SweepQueueLedger() { Platform::SweepQueueLedger(); }

void Reset() {
    Platform::ResetFaults();
    Platform::ResetCounters();
    Platform::ResetIdentity();
    Platform::ResetClock();
    Platform::ResetDebugOutput();
    Platform::ResetWindows();
    Platform::ResetPower();
}

}  // namespace PlatformTest
