// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Test control of the platform: fault injection, held calls, settable clock and identity,
// captured debug output, and a reset of all platform state between tests.
//
// A fault is keyed by the platform call's name ("CreateMsgQueue", "RegOpenKeyExW", ...;
// "AllocNothrow" for PlatformAllocNothrow), as the table in Platform/FaultPoints.h spells it;
// a name not in the table throws std::invalid_argument. A failed call does nothing, sets the
// chosen last error and returns the call's failure value (for registry calls the error
// itself).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dormivo/Types.h"

namespace PlatformTest {

enum class FaultMode {
    Nth,     // the n-th call from now fails once (n = 1: the next call)
    Always,  // every call fails until cleared
};

void FailCall(const char* call, DWORD error, FaultMode mode = FaultMode::Nth, unsigned n = 1);
void ClearFault(const char* call);
void ClearFaults();
// Counting of calls by name: off until switched on (on clears the counts; Reset stops it).
void CountCalls(bool on);
unsigned CallCount(const char* call);

// The next call of this name blocks before doing anything, until ReleaseCall.
void HoldCall(const char* call);
// Waits until a held call has arrived; false after dwMilliseconds.
bool WaitUntilHeld(const char* call, DWORD dwMilliseconds);
void ReleaseCall(const char* call);

// Identity and clock.
void SetModuleFileName(const std::u16string& devicePath);  // GetModuleFileNameW(NULL)
void ClearModuleFileName();
// The executable's version record: a version, or none at all.
void SetExeVersion(WORD major, WORD minor, WORD build, WORD revision);
void SetNoExeVersion();
void ClearExeVersion();
void SetLocalTime(const SYSTEMTIME& st);  // GetLocalTime returns this until cleared
void ClearLocalTime();
void SetTickCount(DWORD ticks);  // GetTickCount returns this until cleared
void ClearTickCount();

// The device root for this process (instead of $DORMIVO_ROOT); "" goes back to the settings.
// Closes the registry of the old root.
void SetDeviceRoot(const std::string& hostPath);

// Debug output: while capturing, each line is kept (and not written to stderr unless
// alsoStderr).
void CaptureDebugOutput(bool alsoStderr = false);
void StopDebugCapture();
// The captured lines, each with its line end, in order; clears the capture.
std::vector<std::u16string> TakeDebugLines();

// Named event counters, for sample modules and hosts that tests observe.
void CountEvent(const char* name);
unsigned EventCount(const char* name);
// An ordered trace of events, for fixtures that show the order of things (kept by the
// platform library, so it outlives a module that is unloaded).
void TraceEvent(const std::string& event);
std::vector<std::string> TakeTrace();

// Threads that TerminateThread ended and that have since parked for good, in this process.
unsigned ParkedThreadCount();
// Waits until ParkedThreadCount() reaches count; false after dwMilliseconds.
bool WaitUntilParked(unsigned count, DWORD dwMilliseconds);

// Handles open in the platform's handle table (threads, files, queues, keys, modules, ...).
std::size_t OpenHandleCount();
// Where the handle table hands out its next value (the first free value from there on), so a
// test reaches the end of the handle values without opening a billion handles.
void SetNextHandleValue(DWORD value);
// Removes the queues that the queue ledger names for owners that have died (a process that
// is about to drop its own ledger leaves none of its dead children's queues behind).
void SweepQueueLedger();

// Clears faults, holds, overrides, captures, counters, windows and power registrations.
void Reset();

}  // namespace PlatformTest
