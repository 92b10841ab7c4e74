// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Threads, waits for their end, and the forced end.
//
// A thread is a pthread behind a handle. The thread object is shared by the handle table,
// by the running thread itself and by any call using it at the moment, so closing the
// handle never frees what the thread or a waiter still uses. The end of a thread is an
// eventfd that becomes readable for good: every waiter polls it (a cancellation point that
// holds no lock), however many there are.
//
// TerminateThread is a deferred cancellation (see docs/platform.md): it lands at a blocking
// point or at the start of the thread's next platform call (CancelGuard), never inside a
// platform call or while a critical section is held. The
// platform's own blocking point is a raw ppoll with asynchronous cancellation switched on for
// that call alone (CancellablePoll): cancelling inside a C library wrapper would leave the
// sanitizer runtimes' bookkeeping half done.
#include "dormivo/Kernel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define DORMIVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORMIVO_ASAN 1
#endif
#endif
#ifdef DORMIVO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Platform {
namespace {

// Thread creation flags we accept: the stack-size hint's reservation bit changes nothing here.
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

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
        // Nobody else holds the object, so nobody can cancel the pthread any more. An ended
        // thread is joined (it has left its code; only its exit remains); a thread that still
        // runs (its own reference was the last) is detached.
        if (Created) {
            if (Ended && !pthread_equal(Thread, pthread_self())) {
                pthread_join(Thread, nullptr);
            } else {
                pthread_detach(Thread);
            }
        }
    }

    // Records the end and wakes every waiter. Runs on the thread, as its last own act.
    void MarkEnded(bool returned, DWORD code) {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Ended = true;
            ExitCode = TerminateRequested ? TerminateCode : (returned ? code : 0);
        }
        const std::uint64_t one = 1;
        while (::write(EndEvent, &one, sizeof one) < 0 && errno == EINTR) {}
    }

    // Orders everything the thread did before its end before what the waiter does next (the
    // eventfd wakes the waiter; the mutex is what carries the ordering).
    void SeenEnded() {
        CancelGuard guard;
        std::lock_guard<std::mutex> lock(Mutex);
    }

    const LPTHREAD_START_ROUTINE Start;
    void* const Parameter;
    const Platform::UniqueFd OwnedEndEvent;
    const int EndEvent;  // eventfd, readable once the thread has ended

    std::mutex Mutex;
    std::condition_variable Changed;
    pthread_t Thread{};
    bool Created = false;
    bool Started = false;
    DWORD ThreadId = 0;
    bool Ended = false;
    DWORD ExitCode = STILL_ACTIVE;
    bool TerminateRequested = false;
    DWORD TerminateCode = 0;
    std::atomic<bool> EndPending{false};  // set by TerminateThread, read by the thread itself
};

// The forced-end flag of the thread running here, while it runs its own code.
thread_local const std::atomic<bool>* t_endPending = nullptr;

// Marks the thread ended when its function returns and when a forced end unwinds it.
class ThreadEnd {
  public:
    explicit ThreadEnd(const std::shared_ptr<ThreadObject>& thread) : thread_(thread) {}
    ~ThreadEnd() {
        // The thread is leaving: no further cancellation may land, not even in the exit
        // handlers that run after this.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        t_endPending = nullptr;
        EndThreadWindows();
        thread_->MarkEnded(returned_, code_);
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
    t_endPending = &self->EndPending;
    // No catch here: a forced end unwinds through this frame, and an exception that host
    // code lets escape ends the process, as on the device.
    ThreadEnd end(self);
    end.Returned(self->Start(self->Parameter));
    return nullptr;
}

}  // namespace

std::uint64_t MonotonicMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

// The only code that runs with asynchronous cancellation: the raw system call itself. It
// goes through syscall(), not through a C library wrapper, so no sanitizer interceptor frame
// is left half done when a forced end unwinds from here, and the frame holds no addressable
// locals of the caller's. A pending end is taken as soon as the type is switched.
//
// On 32-bit ARM the C library's ppoll, a cancellation point of its own, is the blocking point
// instead: glibc's syscall() there is assembly without unwind entries (its index entry says
// cantunwind), so a forced end landing in it could not unwind into our frames; the thread would
// end without its destructors and without ever being marked ended, and TerminateThread would
// wait for good. ppoll has unwind entries and picks the 64-bit time system call for the 64-bit
// timespec. There are no sanitizer builds for that target.
__attribute__((noinline, no_sanitize_address)) int CancellablePoll(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
#if defined(__arm__)
    return ::ppoll(&p, 1, timeoutMs < 0 ? nullptr : &ts, nullptr);
#else
    // The raw call hands our timespec to the kernel as it is: its layout must be the kernel's.
    static_assert(sizeof(void*) == 8, "SYS_ppoll takes this timespec on 64-bit targets only");
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    const long r = ::syscall(SYS_ppoll, &p, 1, timeoutMs < 0 ? nullptr : &ts, nullptr, 0);
    const int e = errno;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    errno = e;
    return static_cast<int>(r);
#endif
}

}  // namespace

bool ForcedEndPending() noexcept {
    const std::atomic<bool>* pending = t_endPending;
    return pending != nullptr && pending->load(std::memory_order_acquire);
}

// A blocking point that does not block: the pending cancellation is taken as the type is
// switched, when cancellation is on; otherwise the poll of nothing returns at once. Under
// AddressSanitizer the stack is first unpoisoned as for a thrown exception, since the forced
// unwind skips the epilogues of the frames it leaves (host code's among them) and their
// poison would otherwise stay under the destructors that the unwind runs further up.
__attribute__((noinline)) void LandForcedEnd() {
#ifdef DORMIVO_ASAN
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_setcancelstate(state, nullptr);
    if (state != PTHREAD_CANCEL_ENABLE) return;  // nothing lands here
    __asan_handle_no_return();
#endif
    CancellablePoll(-1, 0, 0);
}

int WaitUntilReady(int fd, short events, DWORD dwMilliseconds) {
    if (ForcedEndPending()) LandForcedEnd();  // decided before the wait: land as at a call
    const std::uint64_t deadline = MonotonicMilliseconds() + dwMilliseconds;
    for (;;) {
        int timeout = -1;
        if (dwMilliseconds != INFINITE) {
            const std::uint64_t now = MonotonicMilliseconds();
            const std::uint64_t left = now >= deadline ? 0 : deadline - now;
            timeout = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        }
        const int n = CancellablePoll(fd, events, timeout);
        if (n > 0) return 1;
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
    std::shared_ptr<ThreadObject> thread;
    {
        Platform::EntryGuard guard(Platform::FaultPoint::TerminateThread);
        if (guard.Faulted()) return FALSE;
        thread = Platform::Lookup<ThreadObject>(hThread);
        if (!thread) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::lock_guard<std::mutex> lock(thread->Mutex);
        if (thread->Ended) return TRUE;  // nothing left to end; its own exit code stays
        if (pthread_equal(thread->Thread, pthread_self())) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!thread->TerminateRequested) {
            thread->TerminateRequested = true;
            thread->TerminateCode = dwExitCode;
            // We hold a reference and the pthread is neither joined nor detached: valid.
            pthread_cancel(thread->Thread);
            // Only now: a thread that sees the flag finds the cancellation pending.
            thread->EndPending.store(true, std::memory_order_release);
        }
    }
    // Returns only once the thread has left its code, so the module that holds that code can
    // go. A thread that never reaches a blocking point keeps us here.
    while (Platform::WaitUntilReady(thread->EndEvent, POLLIN, INFINITE) <= 0) {}
    thread->SeenEnded();
    return TRUE;
}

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
