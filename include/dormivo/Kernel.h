// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Kernel services: threads, waits, last-error codes, critical sections, clocks.
//
// Threads are pthreads behind a handle. TerminateThread ends a thread at once, as far as
// every other thread can tell (it counts as ended, with the exit code given), and never
// waits for it. The thread itself is parked for good at its next platform call, or in the
// platform wait it is in, and never while it is inside a platform call or holds a critical
// section, so no lock of the platform or of the logger is left held. Nothing is unwound:
// host code on the thread (noexcept or not) is simply never resumed, and the modules loaded
// when it was ended stay loaded until it has parked. See docs/platform.md.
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
// Where code that is about to act without a platform call first (call out to other code,
// change shared state) stops when TerminateThread has ended its thread: that thread parks
// here for good; any other returns at once. Like a platform call, it does not park inside a
// critical section.
void ParkIfTerminated();
BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode);
// Closes any platform handle that has no close call of its own (threads, files).
BOOL CloseHandle(HANDLE hObject);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
void Sleep(DWORD dwMilliseconds);

// Re-entrant lock. A thread that TerminateThread ends while it holds one goes on until it
// has left it, and parks at its next platform call.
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
