// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Shared machinery of the platform services: the handle table, fault injection and the
// guard that keeps a forced thread end out of platform code. Not part of the platform's
// interface.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dormivo/Ownership.h"
#include "dormivo/Types.h"

namespace Platform {

// True when TerminateThread has ended the calling thread (Thread.cpp).
bool ForcedEndPending() noexcept;
// Parks the calling thread for good when TerminateThread has ended it and it may park here
// (it is not inside a platform call, a critical section or a registry batch); returns
// otherwise. Parking unwinds nothing, so this may be reached from any frame.
void LandForcedEnd();
void EnterWaitingCall() noexcept;
void LeaveWaitingCall();

// While alive, the calling thread is inside a platform call: a forced end does not take
// effect here (the thread goes on until it has left the call), so platform state is never
// left half changed and no internal lock is ever left held. Every platform call that is not
// a blocking wait runs under one, and so does every internal lock. (It works through the
// thread's cancellation state, which nothing else uses: no thread is ever cancelled.)
//
// The outermost guard of a call is also where a forced end takes effect: at the thread's
// next platform call, before the call has looked at or changed anything, the thread parks
// for good, so that a thread that has been ended does nothing more even when no wait is ahead
// of it (a queue read with data waiting). A guard made with KeepPending does not park: for
// the steps of a call after it has taken something (a message read), and for calls that let
// something go.
class CancelGuard {
  public:
    struct KeepPending {};
    struct Inactive {};  // changes nothing: for calls that leave cancellation as it is
    CancelGuard() {
        if (ForcedEndPending()) LandForcedEnd();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
    }
    explicit CancelGuard(KeepPending) { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    explicit CancelGuard(Inactive) : active_(false) {}
    ~CancelGuard() {
        if (active_) pthread_setcancelstate(old_, nullptr);
    }
    CancelGuard(const CancelGuard&) = delete;
    CancelGuard& operator=(const CancelGuard&) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
    bool active_ = true;
};

// Declared first in a platform call that may wait, before anything the call holds. A wait
// (WaitUntilReady) gives up when TerminateThread ends the waiting thread; the call then
// returns its failure, letting go of everything it used, and the thread parks here, before
// it is back in its caller's code. No guard inside the call parks the thread meanwhile.
class WaitingCall {
  public:
    WaitingCall() { EnterWaitingCall(); }
    ~WaitingCall() { LeaveWaitingCall(); }
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
};

// A std::mutex lock that is also a CancelGuard.
class GuardedLock {
  public:
    explicit GuardedLock(std::mutex& m) : lock_(m) {}

  private:
    CancelGuard guard_;  // first: cancellation is off before the lock is taken
    std::unique_lock<std::mutex> lock_;
};

// An object behind a handle. Its resources are released by its destructor, when the last
// reference goes (the table's, and those of calls using it at that moment).
struct Object {
    enum class Type { Thread, File, MsgQueue, PowerNotification, Key, RegistryNotification, Module };
    explicit Object(Type t) : ObjectType(t) {}
    virtual ~Object() = default;
    const Type ObjectType;
};

// Handle values are not reused until all 2^29 of them have been handed out, so a stale handle
// does not name a newer object; a value still open is never handed out again.
HANDLE InsertHandle(std::shared_ptr<Object> object);
void SetNextHandle(DWORD value);  // test control
std::shared_ptr<Object> LookupHandle(HANDLE h, Object::Type type);
// Removes the handle from the table and returns its object (null when h is not a handle of
// that type).
std::shared_ptr<Object> RemoveHandle(HANDLE h, Object::Type type);
std::size_t HandleCount();

template <typename T>
std::shared_ptr<T> Lookup(HANDLE h) {
    return std::static_pointer_cast<T>(LookupHandle(h, T::kType));
}
template <typename T>
std::shared_ptr<T> Remove(HANDLE h) {
    return std::static_pointer_cast<T>(RemoveHandle(h, T::kType));
}

// Closes a thread, file or queue handle (CloseHandle). Defined by each service that owns
// such objects through the table; CloseHandle dispatches by type.
BOOL CloseFileHandle(HANDLE h);
BOOL CloseThreadHandle(HANDLE h);

// The platform's one way to wait (Thread.cpp): until fd reports one of the poll events (a
// negative fd: only the time passes). Hold no lock while calling it. 1 when fd became ready,
// 0 on time-out (dwMilliseconds may be INFINITE), -1 on a poll failure (errno set), and -1
// with errno ECANCELED when TerminateThread has ended the calling thread (the call that waits
// declares a WaitingCall, where the thread then parks). Time-outs run on the monotonic clock,
// never on GetTickCount, which tests may set.
int WaitUntilReady(int fd, short events, DWORD dwMilliseconds);
std::uint64_t MonotonicMilliseconds();

// Window service (Window.cpp): destroys the calling thread's windows and drops its message
// queue. Runs when a thread ends.
void EndThreadWindows();

// Message queues (MsgQueue.cpp). The POSIX name behind a queue name
// ("/dormivo.<uid>.<escaped UTF-8 name>"), empty when the name cannot be one (too long, or
// not valid UTF-16). For the power manager: writes one message into the queue behind a
// queue end of either kind, without waiting (false and *error when it is not taken).
std::string MsgQueuePosixName(LPCWSTR lpszName);
bool WriteMsgQueueNow(Object& queueEnd, const void* lpBuffer, DWORD cbDataSize, DWORD dwFlags, DWORD* error);

// The per-user ledger of named queues and their owners (QueueLedger.cpp): an owner records
// its queue when it creates it (and queues of owners that died are removed then), and
// forgets it when it removes it.
void RecordQueueOwner(const std::string& posixName);
void ForgetQueueOwner(const std::string& posixName);
// Removes the queues of owners that died, and their lines.
void SweepQueueLedger();

// Test-control resets, one per service.
void ResetFaults();
void ResetIdentity();     // module file name, version record
void ResetClock();        // tick count and local time overrides
void ResetDebugOutput();  // capture off, lines dropped
void ResetWindows();      // every window destroyed, message queues emptied
void ResetPower();        // every registration dropped
void ResetCounters();

// The device root chosen by a test (PlatformTest::SetDeviceRoot), and the registry's
// reaction to it: the database of the old root is closed, the next call opens the new one.
void SetDeviceRootOverride(const std::string& hostPath);
void CloseRegistry();

// Identity overrides, read by the loader and version services.
bool ModuleFileNameOverride(std::u16string& path);
// What GetModuleFileNameW(NULL) gives, without counting as that call (for the version
// service, which must not use up a fault meant for its caller).
bool ExecutableDevicePath(std::u16string& path);
// 1: a version was set (out filled), 0: "no version" was set, -1: no override.
int ExeVersionOverride(WORD out[4]);

}  // namespace Platform
