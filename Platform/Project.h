// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Platform calls for this project's own programs (the host, dormivo-power, the bridge) and
// tests. libdormivo-platform.so exports them under its private version node; this header is
// not installed, and the names may change in any release.
#pragma once

#include <cstddef>

#include "dormivo/Types.h"

// Whether the process that made the read end of the named queue still runs, as the ledger of
// queue owners tells: FALSE when the owner it names has ended (the queue is left over and no
// one reads it), TRUE when the owner runs or the ledger does not know the queue.
BOOL MsgQueueOwnerAlive(LPCWSTR lpszName);

// For a thread that waits in a poll loop of its own: a descriptor that is readable whenever
// a message may be waiting in the calling thread's queue. Poll it, then take messages with
// PeekMessageW until it finds none (which also ends the readiness). It belongs to the queue
// and is closed with it, never by the caller. -1 with the last error set on failure.
int GetMessageQueueDescriptor();

namespace Platform {

// Sees every debugger line as it is emitted, whatever else happens to it (stderr, the
// journal, a test's capture); called on the emitting thread, one call at a time. A host
// watching the library sets it; null stops it. The observer must not emit debug output.
using DebugObserver = void (*)(void* context, const WCHAR* line, std::size_t length);
void SetDebugObserver(DebugObserver observer, void* context);

// A host that shows the debugger lines itself (dormivo-host --demo): while set, each line
// goes to the sink instead of stderr and the journal (the observer above still sees it); null
// gives the lines back to stderr. Called like the observer, under the same rules.
void SetDebugSink(DebugObserver sink, void* context);

}  // namespace Platform
