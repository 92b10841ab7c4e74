// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Platform/TestControl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include "Platform/Internal.h"
#include "Platform/registry/RegistryStore.h"
#include "dormivo/Kernel.h"

namespace {

struct Fault {
    DWORD Error = 0;
    PlatformTest::FaultMode Mode = PlatformTest::FaultMode::Nth;
    unsigned Remaining = 0;  // Nth: calls to let pass before the failing one
};

struct FaultState {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::map<std::string, Fault> Faults;
    std::map<std::string, unsigned> Calls;
    std::map<std::string, int> Holds;  // 1: armed, 2: a call is waiting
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
    g_armed.store(static_cast<int>(s.Faults.size() + s.Holds.size()), std::memory_order_release);
}

}  // namespace

namespace Platform {

bool CheckFault(const char* call, DWORD* error) {
    if (g_armed.load(std::memory_order_acquire) == 0 && !g_counting.load(std::memory_order_relaxed)) {
        return false;
    }
    FaultState& s = State();
    CancelGuard guard;
    std::unique_lock<std::mutex> lock(s.Mutex);
    if (g_counting.load(std::memory_order_relaxed)) ++s.Calls[call];
    const auto hold = s.Holds.find(call);
    if (hold != s.Holds.end()) {
        hold->second = 2;
        s.Changed.notify_all();
        s.Changed.wait(lock, [&] { return s.Holds.find(call) == s.Holds.end(); });
    }
    const auto it = s.Faults.find(call);
    if (it == s.Faults.end()) return false;
    Fault& f = it->second;
    const DWORD e = f.Error;
    if (f.Mode == PlatformTest::FaultMode::Nth) {
        if (f.Remaining > 0) {
            --f.Remaining;
            return false;
        }
        s.Faults.erase(it);
        Rearm(s);
    }
    SetLastError(e);
    if (error != nullptr) *error = e;
    return true;
}

void ResetFaults() {
    FaultState& s = State();
    GuardedLock lock(s.Mutex);
    s.Faults.clear();
    s.Calls.clear();
    s.Holds.clear();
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
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    Fault f;
    f.Error = error;
    f.Mode = mode;
    f.Remaining = n > 0 ? n - 1 : 0;
    s.Faults[call] = f;
    Rearm(s);
}

void ClearFault(const char* call) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Faults.erase(call);
    Rearm(s);
}

void ClearFaults() {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Faults.clear();
    Rearm(s);
}

void CountCalls(bool on) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    if (on && !g_counting.load()) s.Calls.clear();
    g_counting.store(on);
}

unsigned CallCount(const char* call) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    const auto it = s.Calls.find(call);
    return it == s.Calls.end() ? 0 : it->second;
}

void HoldCall(const char* call) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Holds[call] = 1;
    Rearm(s);
}

bool WaitUntilHeld(const char* call, DWORD dwMilliseconds) {
    FaultState& s = State();
    Platform::CancelGuard guard;
    std::unique_lock<std::mutex> lock(s.Mutex);
    return s.Changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [&] {
        const auto it = s.Holds.find(call);
        return it != s.Holds.end() && it->second == 2;
    });
}

void ReleaseCall(const char* call) {
    FaultState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Holds.erase(call);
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
