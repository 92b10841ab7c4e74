// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Point-to-point message queues (POSIX message queues, mode 0600).
//
// Both ends created under one name are the two ends of one queue, also across processes.
// The process that creates the read end owns the queue: a queue of that name left behind
// by a dead process is replaced (its old messages are never handed to the new reader), and
// the queue is removed from the system when the owner's last end is closed. A null name
// makes a queue private to the process.
#pragma once

#include "dormivo/Types.h"

struct MSGQUEUEOPTIONS {
    DWORD dwSize;         // sizeof(MSGQUEUEOPTIONS): 20
    DWORD dwFlags;        // MSGQUEUE_NOPRECOMMIT, MSGQUEUE_ALLOW_BROKEN; others refused
    DWORD dwMaxMessages;  // messages the queue holds (1 .. the system's limit)
    DWORD cbMaxMessage;   // largest message in bytes
    BOOL bReadAccess;     // TRUE: the read end; FALSE: the write end
};
static_assert(sizeof(MSGQUEUEOPTIONS) == 20);

inline constexpr DWORD MSGQUEUE_NOPRECOMMIT = 0x1;
inline constexpr DWORD MSGQUEUE_ALLOW_BROKEN = 0x2;
// Write and read flag: the message is an alert. Carried with the message, order unchanged.
inline constexpr DWORD MSGQUEUE_MSGALERT = 0x1;

// Creates (or opens, when the name exists) one end of a named queue. Returns null with the
// last error set on failure (ERROR_INVALID_PARAMETER, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED,
// ERROR_OUTOFMEMORY, ERROR_TOO_MANY_OPEN_FILES).
HANDLE CreateMsgQueue(LPCWSTR lpszName, MSGQUEUEOPTIONS* lpOptions);
// Opens one end of a queue that already exists under that name, in this process or another;
// fails with ERROR_FILE_NOT_FOUND when there is none. Never creates a queue.
HANDLE OpenMsgQueueByName(LPCWSTR lpszName, MSGQUEUEOPTIONS* lpOptions);
// Reads one message. dwTimeout: INFINITE (sleeps in the kernel until a message arrives), 0
// (fails at once with ERROR_TIMEOUT when the queue is empty) or milliseconds.
// cbBufferSize must hold the queue's largest message (else ERROR_INSUFFICIENT_BUFFER).
BOOL ReadMsgQueue(HANDLE hMsgQ, void* lpBuffer, DWORD cbBufferSize, DWORD* lpNumberOfBytesRead, DWORD dwTimeout,
                  DWORD* pdwFlags);
// Writes one message. A full queue with dwTimeout 0 fails at once with ERROR_TIMEOUT; a
// message larger than cbMaxMessage fails with ERROR_INSUFFICIENT_BUFFER; writing on a read
// end fails with ERROR_ACCESS_DENIED.
BOOL WriteMsgQueue(HANDLE hMsgQ, const void* lpBuffer, DWORD cbDataSize, DWORD dwTimeout, DWORD dwFlags);
BOOL CloseMsgQueue(HANDLE hMsgQ);
