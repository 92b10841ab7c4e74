// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Threads, waits for their end, and the forced end.
//
// A thread is a pthread behind a handle. The thread object is shared by the handle table,
// by the running thread itself and by any call using it at the moment, so closing the
// handle never frees what the thread or a waiter still uses. The end of a thread is an
// eventfd that becomes readable for good: every waiter polls it, however many there are.
//
// TerminateThread never unwinds the thread and never waits for it (see docs/platform.md). It
// marks the thread ended at once (waiters wake, the exit code is set) and returns; the thread
// itself is parked for good at its next platform call, or in the wait it is in, where it
// holds no lock of the platform and has let go of everything the call used. Until then it may
// still run code of any module, so every module loaded at that moment stays loaded until the
// thread has parked.
#include "dormivo/Kernel.h"

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/Project.h"
#include "Platform/TestControl.h"

namespace Platform {
namespace {

// Thread creation flags we accept: the stack-size hint's reservation bit changes nothing here.
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// References taken on every loaded module (dlopen with RTLD_NOLOAD): while a thread that was
// ended by force may still run code of any of them, none is unmapped.
using ModulePins = std::vector<void*>;

void ReleasePins(ModulePins& pins) {
    for (auto it = pins.rbegin(); it != pins.rend(); ++it) ::dlclose(*it);
    pins.clear();
}

ModulePins PinLoadedModules() {
    std::vector<std::string> names;
    // The loader's lock is held while this iterates: the references are taken afterwards.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != 0) {
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    ModulePins pins;
    for (const std::string& name : names) {
        if (void* pin = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) pins.push_back(pin);
    }
    return pins;
}

std::atomic<unsigned> g_parkedThreads{0};

class ThreadObject final : public Object {
  public:
    static constexpr Type kType = Type::Thread;

    ThreadObject(LPTHREAD_START_ROUTINE start, void* parameter, Platform::UniqueFd&& endEvent)
        : Object(kType),
          Start(start),
          Parameter(parameter),
          OwnedEndEvent(std::move(endEvent)),
          EndEvent(OwnedEndEvent.Get()) {}

    ~ThreadObject() override {
        // Nobody else holds the object, so nobody can end the pthread any more. A thread that
        // has returned is joined (only its exit remains); one that still runs (its own
        // reference was the last) or is parked for good is detached.
        if (Created) {
            if (Returned && !pthread_equal(Thread, pthread_self())) {
                pthread_join(Thread, nullptr);
            } else {
                pthread_detach(Thread);
            }
        }
        ReleasePins(Pins);
    }

    // Wakes every waiter, and the thread itself when it waits after a forced end.
    void SignalEnd() {
        const std::uint64_t one = 1;
        while (::write(EndEvent, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    // Records the return of the thread's function (or the end of a thread that TerminateThread
    // has already marked ended) and wakes every waiter. Runs on the thread, as its last own
    // act: it has left every module's code, so the pins can go.
    void MarkReturned(bool returned, DWORD code) {
        ModulePins pins;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Returned = true;
            if (!Ended) {
                Ended = true;
                ExitCode = returned ? code : 0;
            }
            pins.swap(Pins);
        }
        SignalEnd();
        ReleasePins(pins);
    }

    // Orders everything the thread did before its end before what the waiter does next (the
    // eventfd wakes the waiter; the mutex is what carries the ordering).
    void SeenEnded() {
        CancelGuard guard;
        std::lock_guard<std::mutex> lock(Mutex);
    }

    ModulePins TakePins() {
        std::lock_guard<std::mutex> lock(Mutex);
        ModulePins pins;
        pins.swap(Pins);
        return pins;
    }

    const LPTHREAD_START_ROUTINE Start;
    void* const Parameter;
    const Platform::UniqueFd OwnedEndEvent;
    const int EndEvent;  // eventfd, readable once the thread has ended (or been ended)

    std::mutex Mutex;
    std::condition_variable Changed;
    pthread_t Thread{};
    bool Created = false;
    bool Started = false;
    DWORD ThreadId = 0;
    bool Ended = false;     // returned, or ended by TerminateThread
    bool Returned = false;  // its function returned: the pthread can be joined
    DWORD ExitCode = STILL_ACTIVE;
    ModulePins Pins;                      // held from a forced end until the thread parks
    std::atomic<bool> EndPending{false};  // set by TerminateThread, read by the thread itself
};

// The thread running here, while it runs its own code: its object, its own reference to it
// (dropped when it parks) and its forced-end flag.
thread_local ThreadObject* t_self = nullptr;
thread_local std::shared_ptr<ThreadObject>* t_selfRef = nullptr;
thread_local const std::atomic<bool>* t_endPending = nullptr;

// Marks the thread ended when its function returns.
class ThreadEnd {
  public:
    explicit ThreadEnd(const std::shared_ptr<ThreadObject>& thread) : thread_(thread) {}
    ~ThreadEnd() {
        t_endPending = nullptr;
        t_self = nullptr;
        t_selfRef = nullptr;
        EndThreadWindows();
        thread_->MarkReturned(returned_, code_);
    }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

    void Returned(DWORD code) {
        code_ = code;
        returned_ = true;
    }

  private:
    const std::shared_ptr<ThreadObject>& thread_;
    DWORD code_ = 0;
    bool returned_ = false;
};

void* ThreadMain(void* arg) {
    std::shared_ptr<ThreadObject> self;
    {
        CancelGuard guard;
        std::unique_ptr<std::shared_ptr<ThreadObject>> holder(static_cast<std::shared_ptr<ThreadObject>*>(arg));
        self = std::move(*holder);
        std::lock_guard<std::mutex> lock(self->Mutex);
        self->ThreadId = GetCurrentThreadId();
        self->Started = true;
        self->Changed.notify_all();
    }
    t_self = self.get();
    t_selfRef = &self;
    t_endPending = &self->EndPending;
    // No catch here: an exception that host code lets escape ends the process, as on the
    // device. A thread that parks never comes back here.
    ThreadEnd end(self);
    end.Returned(self->Start(self->Parameter));
    return nullptr;
}

// True outside every platform call's guard (each runs with cancellation off, under
// CancelGuard), outside critical sections and registry batches: no platform lock is held.
bool HoldsNoPlatformLock() {
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_setcancelstate(state, nullptr);
    return state == PTHREAD_CANCEL_ENABLE;
}

// Waiting calls under way on this thread: until the outermost has let go of what it holds,
// the thread does not park.
thread_local int t_waitingCalls = 0;

// The end of a thread that TerminateThread has ended: it lets go of what it can (its windows,
// the module pins, its own reference to its object) and sleeps for good, with every signal
// blocked so that the process's signals go to threads that still run. Nothing unwinds: host
// frames below stay as they are, noexcept or not.
[[noreturn]] void ParkForGood() {
    ThreadObject* self = t_self;
    std::shared_ptr<ThreadObject>* selfRef = t_selfRef;
    // What runs from here on (the unload of a module whose last reference was a pin, with
    // its exit routines) parks nowhere.
    t_endPending = nullptr;
    t_self = nullptr;
    t_selfRef = nullptr;
    EndThreadWindows();
    ModulePins pins = self->TakePins();
    ReleasePins(pins);
    // Its handle may still be open; the object then goes with the handle, and is detached.
    selfRef->reset();
    g_parkedThreads.fetch_add(1, std::memory_order_acq_rel);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

}  // namespace

std::uint64_t MonotonicMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool ForcedEndPending() noexcept {
    const std::atomic<bool>* pending = t_endPending;
    return pending != nullptr && pending->load(std::memory_order_acquire);
}

void LandForcedEnd() {
    if (ForcedEndPending() && t_waitingCalls == 0 && HoldsNoPlatformLock()) ParkForGood();
}

void EnterWaitingCall() noexcept { ++t_waitingCalls; }

void LeaveWaitingCall() {
    if (--t_waitingCalls == 0) LandForcedEnd();
}

int WaitUntilReady(int fd, short events, DWORD dwMilliseconds) {
    // A thread that may be ended here also watches its own end: TerminateThread signals it.
    const int endEvent = t_self != nullptr && HoldsNoPlatformLock() ? t_self->EndEvent : -1;
    if (endEvent >= 0 && ForcedEndPending()) {
        errno = ECANCELED;
        return -1;
    }
    const std::uint64_t deadline = MonotonicMilliseconds() + dwMilliseconds;
    for (;;) {
        int timeout = -1;
        if (dwMilliseconds != INFINITE) {
            const std::uint64_t now = MonotonicMilliseconds();
            const std::uint64_t left = now >= deadline ? 0 : deadline - now;
            timeout = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        }
        pollfd p[2] = {{fd, events, 0}, {endEvent, POLLIN, 0}};
        const int n = ::poll(p, 2, timeout);
        if (n > 0 && endEvent >= 0 && (p[1].revents & POLLIN) != 0 && ForcedEndPending()) {
            errno = ECANCELED;
            return -1;
        }
        if (n > 0 && p[0].revents != 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
        if (dwMilliseconds != INFINITE && MonotonicMilliseconds() >= deadline) return 0;
    }
}

BOOL CloseThreadHandle(HANDLE h) {
    CancelGuard guard;
    // The object (and with it the pthread's join or detach) goes with its last reference.
    if (!Remove<ThreadObject>(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace Platform

using Platform::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter, DWORD dwCreationFlags,
                    DWORD* lpThreadId) {
    Platform::EntryGuard guard(Platform::FaultPoint::CreateThread);
    if (guard.Faulted()) return nullptr;
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((dwCreationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);  // there is no call that would resume it
        return nullptr;
    }
    if ((dwCreationFlags & ~Platform::STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    Platform::UniqueFd endEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!endEvent) {
        SetLastError(Platform::LastErrorFromErrno(errno, Platform::CallFamily::Objects));
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(lpStartAddress, lpParameter, std::move(endEvent));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size is a wish for more: never less than the system's default, which the
    // sanitizers and the C++ runtime need.
    std::size_t defaultSize = 0;
    if (pthread_attr_getstacksize(&attr, &defaultSize) == 0 && dwStackSize > defaultSize) {
        pthread_attr_setstacksize(&attr, dwStackSize);
    }
    auto* holder = new std::shared_ptr<ThreadObject>(thread);
    pthread_t id{};
    const int rc = pthread_create(&id, &attr, Platform::ThreadMain, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete holder;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> lock(thread->Mutex);
        thread->Thread = id;
        thread->Created = true;
        // The id is the thread's own (gettid), known only once it runs.
        thread->Changed.wait(lock, [&] { return thread->Started; });
        if (lpThreadId != nullptr) *lpThreadId = thread->ThreadId;
    }
    return Platform::InsertHandle(thread);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Platform::WaitingCall waiting;
    std::shared_ptr<ThreadObject> thread;
    {
        Platform::EntryGuard guard(Platform::FaultPoint::WaitForSingleObject);
        if (guard.Faulted()) return WAIT_FAILED;
        thread = Platform::Lookup<ThreadObject>(hHandle);
        if (!thread) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const int r = Platform::WaitUntilReady(thread->EndEvent, POLLIN, dwMilliseconds);
    if (r < 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
    if (r == 0) return WAIT_TIMEOUT;
    thread->SeenEnded();
    return WAIT_OBJECT_0;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    Platform::EntryGuard guard(Platform::FaultPoint::TerminateThread);
    if (guard.Faulted()) return FALSE;
    auto thread = Platform::Lookup<ThreadObject>(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pthread_equal(thread->Thread, pthread_self())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Taken before the thread can see its end, so that nothing it may still run is unmapped
    // before it parks; given back at once when there is nothing to end.
    Platform::ModulePins pins = Platform::PinLoadedModules();
    {
        std::lock_guard<std::mutex> lock(thread->Mutex);
        if (!thread->Ended) {
            thread->Ended = true;
            thread->ExitCode = dwExitCode;
            thread->Pins.swap(pins);
            thread->EndPending.store(true, std::memory_order_release);
        }
    }
    // Wakes the waiters, and the thread itself if it waits in a platform call.
    thread->SignalEnd();
    Platform::ReleasePins(pins);
    return TRUE;
}

void ParkIfTerminated() { Platform::LandForcedEnd(); }

namespace Platform {

LibraryCallGuard::LibraryCallGuard() : old_(PTHREAD_CANCEL_ENABLE) {
    LandForcedEnd();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
}

LibraryCallGuard::~LibraryCallGuard() { pthread_setcancelstate(old_, nullptr); }

}  // namespace Platform

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetExitCodeThread);
    if (guard.Faulted()) return FALSE;
    auto thread = Platform::Lookup<ThreadObject>(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(thread->Mutex);
    *lpExitCode = thread->Ended ? thread->ExitCode : STILL_ACTIVE;
    return TRUE;
}

namespace PlatformTest {

unsigned ParkedThreadCount() { return Platform::g_parkedThreads.load(std::memory_order_acquire); }

bool WaitUntilParked(unsigned count, DWORD dwMilliseconds) {
    const std::uint64_t deadline = Platform::MonotonicMilliseconds() + dwMilliseconds;
    while (ParkedThreadCount() < count) {
        if (Platform::MonotonicMilliseconds() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

}  // namespace PlatformTest
