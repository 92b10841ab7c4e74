// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The power manager: queues registered for power notifications receive a POWER_BROADCAST
// record for each transition. An in-process service; BroadcastPowerTransition is how the
// device (or a test, or the reference host) reports a transition.
#pragma once

#include "dormivo/PowerProtocol.h"
#include "dormivo/Types.h"

// The record written into a queue. SystemPowerState holds Length bytes of the state's
// name; a record is never shorter than sizeof(POWER_BROADCAST) (16 bytes).
struct POWER_BROADCAST {
    DWORD Message;
    DWORD Flags;
    DWORD Length;
    WCHAR SystemPowerState[1];
};
// Four 32-bit words on every target (the name's first character and its padding the fourth).
static_assert(sizeof(POWER_BROADCAST) == 16 && alignof(POWER_BROADCAST) == 4);
static_assert(offsetof(POWER_BROADCAST, Message) == 0 && offsetof(POWER_BROADCAST, Flags) == 4 &&
              offsetof(POWER_BROADCAST, Length) == 8 && offsetof(POWER_BROADCAST, SystemPowerState) == 12);

// Registers a message queue (a read or write end) for the notifications in Flags. Returns a
// notification handle, or null with the last error set.
HANDLE RequestPowerNotifications(HANDLE hMsgQ, DWORD Flags);
BOOL StopPowerNotifications(HANDLE h);

// Writes a PBT_TRANSITION record with these flags into every registered queue (time-out 0:
// a full queue loses this record). Returns the number of queues that took it.
DWORD BroadcastPowerTransition(DWORD dwFlags);
