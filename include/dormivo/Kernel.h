// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Kernel services: threads, waits, last-error codes, critical sections, clocks.
//
// Threads are pthreads behind a handle. A forced end (TerminateThread) is a deferred
// cancellation: it lands only at a blocking point (a queue read, a wait, a sleep, file or
// pipe I/O) and never while the thread is inside a platform call or holds a critical
// section, so no lock of the platform or of the logger is left held. TerminateThread
// returns once the thread has ended: after it, no code of the thread runs any more, and
// the module that held its code can be unloaded. See docs/platform.md.
#pragma once

#include <pthread.h>

#include "dormivo/Types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* lpParameter);

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    void* lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId);
// Waits for a thread to end. dwMilliseconds may be INFINITE. Returns WAIT_OBJECT_0,
// WAIT_TIMEOUT or WAIT_FAILED (last error set).
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);
// Closes any platform handle that has no close call of its own (threads, files).
BOOL CloseHandle(HANDLE hObject);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
void Sleep(DWORD dwMilliseconds);

// Re-entrant lock. A thread that holds one cannot be ended by TerminateThread until it
// has left it.
struct CRITICAL_SECTION {
    pthread_mutex_t Mutex;
    BOOL Initialized;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Milliseconds since the system started; wraps at 2^32.
DWORD GetTickCount();
void GetLocalTime(SYSTEMTIME* lpSystemTime);
