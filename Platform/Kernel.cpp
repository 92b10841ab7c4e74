// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Kernel basics: last error, ids, critical sections, clocks, CloseHandle. Threads and waits
// are in Thread.cpp.
#include "dormivo/Kernel.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "dormivo/MsgQueue.h"

// The time of day must not end in 2038 on a 32-bit target (the build sets _TIME_BITS=64).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits");

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// Critical sections held by this thread, and the cancel state to restore when the last is
// left: a thread that holds one cannot be ended by force.
thread_local int t_sectionsHeld = 0;
thread_local int t_cancelStateBefore = PTHREAD_CANCEL_ENABLE;

struct ClockOverrides {
    std::mutex Mutex;
    bool HasTicks = false;
    DWORD Ticks = 0;
    bool HasLocalTime = false;
    SYSTEMTIME LocalTime{};
};

ClockOverrides& Clock() {
    static ClockOverrides* clock = new ClockOverrides;
    return *clock;
}

std::atomic<bool> g_clockOverridden{false};

void NoteSectionEntered() {
    if (t_sectionsHeld++ == 0) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &t_cancelStateBefore);
}

void NoteSectionLeft() {
    if (t_sectionsHeld > 0 && --t_sectionsHeld == 0) pthread_setcancelstate(t_cancelStateBefore, nullptr);
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// A wait like the platform's others: a thread that TerminateThread ends while it sleeps
// parks here.
void Sleep(DWORD dwMilliseconds) {
    Platform::WaitingCall waiting;
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    Platform::WaitUntilReady(-1, 0, dwMilliseconds);
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->Initialized = TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    NoteSectionEntered();
    pthread_mutex_lock(&cs->Mutex);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    NoteSectionEntered();
    if (pthread_mutex_trylock(&cs->Mutex) == 0) return TRUE;
    NoteSectionLeft();
    return FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_unlock(&cs->Mutex);
    NoteSectionLeft();
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs->Initialized) {
        pthread_mutex_destroy(&cs->Mutex);
        cs->Initialized = FALSE;
    }
}

DWORD GetTickCount() {
    if (g_clockOverridden.load(std::memory_order_acquire)) {
        ClockOverrides& c = Clock();
        Platform::GuardedLock lock(c.Mutex);
        if (c.HasTicks) return c.Ticks;
    }
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // wraps at 2^32, as on the device
}

void GetLocalTime(SYSTEMTIME* st) {
    if (st == nullptr) return;
    if (g_clockOverridden.load(std::memory_order_acquire)) {
        ClockOverrides& c = Clock();
        Platform::GuardedLock lock(c.Mutex);
        if (c.HasLocalTime) {
            *st = c.LocalTime;
            return;
        }
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    st->wYear = static_cast<WORD>(local.tm_year + 1900);
    st->wMonth = static_cast<WORD>(local.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    st->wDay = static_cast<WORD>(local.tm_mday);
    st->wHour = static_cast<WORD>(local.tm_hour);
    st->wMinute = static_cast<WORD>(local.tm_min);
    st->wSecond = static_cast<WORD>(local.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

BOOL CloseHandle(HANDLE hObject) {
    Platform::CancelGuard guard{Platform::CancelGuard::KeepPending{}};  // a release: never a landing place
    if (Platform::LookupHandle(hObject, Platform::Object::Type::Thread)) return Platform::CloseThreadHandle(hObject);
    if (Platform::LookupHandle(hObject, Platform::Object::Type::File)) return Platform::CloseFileHandle(hObject);
    if (Platform::LookupHandle(hObject, Platform::Object::Type::MsgQueue)) return CloseMsgQueue(hObject);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace Platform {

void ResetClock() {
    ClockOverrides& c = Clock();
    GuardedLock lock(c.Mutex);
    c.HasTicks = false;
    c.HasLocalTime = false;
    g_clockOverridden.store(false);
}

}  // namespace Platform

namespace PlatformTest {

void SetLocalTime(const SYSTEMTIME& st) {
    ClockOverrides& c = Clock();
    Platform::GuardedLock lock(c.Mutex);
    c.HasLocalTime = true;
    c.LocalTime = st;
    g_clockOverridden.store(true);
}

void ClearLocalTime() {
    ClockOverrides& c = Clock();
    Platform::GuardedLock lock(c.Mutex);
    c.HasLocalTime = false;
    g_clockOverridden.store(c.HasTicks);
}

void SetTickCount(DWORD ticks) {
    ClockOverrides& c = Clock();
    Platform::GuardedLock lock(c.Mutex);
    c.HasTicks = true;
    c.Ticks = ticks;
    g_clockOverridden.store(true);
}

void ClearTickCount() {
    ClockOverrides& c = Clock();
    Platform::GuardedLock lock(c.Mutex);
    c.HasTicks = false;
    g_clockOverridden.store(c.HasLocalTime);
}

}  // namespace PlatformTest
