// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Windows: an in-process window table and one message queue per thread.
//
// A thread gets its queue when it first creates a window or uses a message call; the queue
// and the thread's windows go when the thread ends. Posting appends to the owner's queue and
// signals its eventfd; the owner waits by polling that eventfd with no lock held, so a
// thread ended by force parks in GetMessageW and MsgWaitForMessage. Window handles count up and are
// never reused, so a stale handle never names a newer window.
#include "dormivo/Window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Runtime/WideString.h"
#include "dormivo/Kernel.h"

namespace Platform {
namespace {

// A thread's posted messages, oldest first. Taken from the front almost always: the front
// only moves on, and the storage is reused once the list has been read empty (or compacted
// when a long-read list keeps a long dead front), so a steady post-and-take needs no heap
// after the first posts. Taking from the middle (a filtered read) erases in place.
class MessageList {
  public:
    using iterator = std::vector<MSG>::iterator;

    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }
    bool empty() const { return head_ == items_.size(); }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    void push_back(const MSG& m) {
        if (empty()) {
            clear();
        } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
        items_.push_back(m);
    }
    iterator erase(iterator it) {
        if (it != begin()) return items_.erase(it);
        ++head_;
        if (empty()) {
            clear();
            return items_.end();
        }
        return begin();
    }

  private:
    static constexpr std::size_t kCompactAt = 64;
    std::vector<MSG> items_;
    std::size_t head_ = 0;
};

struct ThreadQueue {
    explicit ThreadQueue(Platform::UniqueFd&& event) : OwnedEvent(std::move(event)), Event(OwnedEvent.Get()) {}
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    const Platform::UniqueFd OwnedEvent;
    const int Event;  // eventfd: readable after a post the owner has not seen yet
    MessageList Messages;
    bool QuitPending = false;
    int QuitCode = 0;
};

struct WindowRecord {
    std::u16string Class;
    std::u16string Name;
    DWORD Owner = 0;
};

struct WindowState {
    std::mutex Mutex;                                // guards everything here, the queues' contents included
    std::map<std::uintptr_t, WindowRecord> Windows;  // by handle value: in order of creation
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> Queues;
    std::uintptr_t NextHandle = 0x10000;
};

WindowState& State() {
    static WindowState* state = new WindowState;  // lives to the end of the process
    return *state;
}

// Drops the thread's windows and queue when a thread that used them ends (threads of
// CreateThread do it earlier, before their end is signalled).
struct QueueOwnerCleanup {
    bool Armed = false;
    ~QueueOwnerCleanup() {
        if (Armed) EndThreadWindows();
    }
};
thread_local QueueOwnerCleanup t_cleanup;

void Signal(const ThreadQueue& q) {
    const std::uint64_t one = 1;
    while (::write(q.Event, &one, sizeof one) < 0 && errno == EINTR) {}
}

void Drain(const ThreadQueue& q) {
    std::uint64_t value = 0;
    while (::read(q.Event, &value, sizeof value) < 0 && errno == EINTR) {}
}

// The calling thread's queue, made on first use; null with the last error set when it cannot
// be made. Call with the state locked.
std::shared_ptr<ThreadQueue> QueueOfCaller(WindowState& s) {
    const DWORD self = GetCurrentThreadId();
    auto it = s.Queues.find(self);
    if (it != s.Queues.end()) return it->second;
    Platform::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event) {
        SetLastError(Platform::LastErrorFromErrno(errno, Platform::CallFamily::Objects));
        return nullptr;
    }
    auto q = std::make_shared<ThreadQueue>(std::move(event));
    s.Queues.emplace(self, q);
    t_cleanup.Armed = true;
    return q;
}

std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

void Post(ThreadQueue& q, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    q.Messages.push_back(MSG{hWnd, msg, wParam, lParam, GetTickCount()});
    Signal(q);
}

bool Matches(const MSG& m, HWND hWnd, UINT min, UINT max) {
    if (hWnd != nullptr && m.hwnd != hWnd) return false;
    if (min == 0 && max == 0) return true;
    return m.message >= min && m.message <= max;
}

// Takes (or looks at) the first message that passes the filter; a pending quit comes after
// every posted message and passes any filter, so a message loop always ends.
bool Take(ThreadQueue& q, MSG* out, HWND hWnd, UINT min, UINT max, bool remove) {
    for (auto it = q.Messages.begin(); it != q.Messages.end(); ++it) {
        if (!Matches(*it, hWnd, min, max)) continue;
        *out = *it;
        if (remove) q.Messages.erase(it);
        return true;
    }
    if (q.QuitPending) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<LONG_PTR>(q.QuitCode)), 0, GetTickCount()};
        if (remove) q.QuitPending = false;
        return true;
    }
    return false;
}

// Shared start of GetMessageW and PeekMessageW: the caller's queue, the filter checked.
std::shared_ptr<ThreadQueue> MessageQueueFor(MSG* lpMsg, HWND hWnd) {
    WindowState& s = State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hWnd != nullptr && s.Windows.find(Key(hWnd)) == s.Windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return QueueOfCaller(s);
}

}  // namespace

void EndThreadWindows() {
    CancelGuard guard;
    WindowState& s = State();
    const DWORD self = GetCurrentThreadId();
    std::shared_ptr<ThreadQueue> dropped;  // closed after the lock is left
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (auto it = s.Windows.begin(); it != s.Windows.end();) {
        it = it->second.Owner == self ? s.Windows.erase(it) : std::next(it);
    }
    auto q = s.Queues.find(self);
    if (q != s.Queues.end()) {
        dropped = std::move(q->second);
        s.Queues.erase(q);
    }
    t_cleanup.Armed = false;
}

void ResetWindows() {
    WindowState& s = State();
    GuardedLock lock(s.Mutex);
    s.Windows.clear();
    for (auto& entry : s.Queues) {
        entry.second->Messages.clear();
        entry.second->QuitPending = false;
        Drain(*entry.second);
    }
}

}  // namespace Platform

using Platform::ThreadQueue;
using Platform::WindowState;

HWND CreateTopLevelWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    Platform::EntryGuard guard(Platform::FaultPoint::CreateTopLevelWindowW);
    if (guard.Faulted()) return nullptr;
    if (lpClassName == nullptr || lpClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (!Platform::QueueOfCaller(s)) return nullptr;
    const std::uintptr_t value = s.NextHandle;
    s.NextHandle += 4;
    Platform::WindowRecord w;
    w.Class = lpClassName;
    w.Name = lpWindowName != nullptr ? lpWindowName : u"";
    w.Owner = GetCurrentThreadId();
    s.Windows.emplace(value, std::move(w));
    return reinterpret_cast<HWND>(value);
}

BOOL DestroyWindow(HWND hWnd) {
    Platform::EntryGuard guard(Platform::FaultPoint::DestroyWindow,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return FALSE;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto it = s.Windows.find(Platform::Key(hWnd));
    if (hWnd == nullptr || it == s.Windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (it->second.Owner != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);  // only the owner's thread destroys a window
        return FALSE;
    }
    auto q = s.Queues.find(it->second.Owner);
    if (q != s.Queues.end()) {
        // What was posted to the window dies with it.
        auto& messages = q->second->Messages;
        for (auto m = messages.begin(); m != messages.end();) m = m->hwnd == hWnd ? messages.erase(m) : std::next(m);
    }
    s.Windows.erase(it);
    return TRUE;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    Platform::EntryGuard guard(Platform::FaultPoint::FindWindowW);
    if (guard.Faulted()) return nullptr;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    // The newest window first, as the top of the stack of windows.
    for (auto it = s.Windows.rbegin(); it != s.Windows.rend(); ++it) {
        const Platform::WindowRecord& w = it->second;
        if (lpClassName != nullptr && WStrICmp(w.Class.c_str(), lpClassName) != 0) continue;
        if (lpWindowName != nullptr && w.Name != lpWindowName) continue;
        return reinterpret_cast<HWND>(it->first);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

BOOL IsWindow(HWND hWnd) {
    Platform::EntryGuard guard(Platform::FaultPoint::IsWindow);
    if (guard.Faulted()) return FALSE;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    return hWnd != nullptr && s.Windows.find(Platform::Key(hWnd)) != s.Windows.end() ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Platform::EntryGuard guard(Platform::FaultPoint::PostMessageW);
    if (guard.Faulted()) return FALSE;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    std::shared_ptr<ThreadQueue> q;
    if (hWnd == nullptr) {
        // No window: a message for the calling thread itself.
        q = Platform::QueueOfCaller(s);
        if (!q) return FALSE;
    } else {
        auto it = s.Windows.find(Platform::Key(hWnd));
        auto owner = it == s.Windows.end() ? s.Queues.end() : s.Queues.find(it->second.Owner);
        if (owner == s.Queues.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = owner->second;
    }
    Platform::Post(*q, hWnd, Msg, wParam, lParam);
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Platform::EntryGuard guard(Platform::FaultPoint::PostThreadMessageW);
    if (guard.Faulted()) return FALSE;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto it = s.Queues.find(idThread);
    if (it == s.Queues.end()) {
        // Only a thread that has a message queue can take a message.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Platform::Post(*it->second, nullptr, Msg, wParam, lParam);
    return TRUE;
}

void PostQuitMessage(int nExitCode) {
    Platform::EntryGuard guard(Platform::FaultPoint::PostQuitMessage);
    if (guard.Faulted()) return;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto q = Platform::QueueOfCaller(s);
    if (!q) return;
    q->QuitPending = true;
    q->QuitCode = nExitCode;
    Platform::Signal(*q);
}

BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    Platform::WaitingCall waiting;
    std::shared_ptr<ThreadQueue> q;
    {
        Platform::EntryGuard guard(Platform::FaultPoint::GetMessageW);
        if (guard.Faulted()) return -1;
        q = Platform::MessageQueueFor(lpMsg, hWnd);
        if (!q) return -1;
    }
    WindowState& s = Platform::State();
    for (;;) {
        {
            Platform::GuardedLock lock(s.Mutex);
            // Drained before looking, so a post after the look leaves the eventfd readable.
            Platform::Drain(*q);
            if (Platform::Take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
                return lpMsg->message == WM_QUIT ? FALSE : TRUE;
            }
        }
        if (Platform::WaitUntilReady(q->Event, POLLIN, INFINITE) < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return -1;
        }
    }
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    Platform::EntryGuard guard(Platform::FaultPoint::PeekMessageW);
    if (guard.Faulted()) return FALSE;
    auto q = Platform::MessageQueueFor(lpMsg, hWnd);
    if (!q) return FALSE;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (Platform::Take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)) return TRUE;
    // An empty queue has nothing left to signal: its descriptor stops being readable.
    if (q->Messages.empty() && !q->QuitPending) Platform::Drain(*q);
    return FALSE;
}

int GetMessageQueueDescriptor() {
    Platform::EntryGuard guard(Platform::FaultPoint::GetMessageQueueDescriptor);
    if (guard.Faulted()) return -1;
    WindowState& s = Platform::State();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto q = Platform::QueueOfCaller(s);
    if (!q) return -1;
    return q->Event;
}

DWORD MsgWaitForMessage(DWORD dwMilliseconds) {
    Platform::WaitingCall waiting;
    std::shared_ptr<ThreadQueue> q;
    WindowState& s = Platform::State();
    {
        Platform::EntryGuard guard(Platform::FaultPoint::MsgWaitForMessage);
        if (guard.Faulted()) return WAIT_FAILED;
        std::lock_guard<std::mutex> lock(s.Mutex);
        q = Platform::QueueOfCaller(s);
        if (!q) return WAIT_FAILED;
    }
    const std::uint64_t deadline = Platform::MonotonicMilliseconds() + dwMilliseconds;
    for (;;) {
        {
            Platform::GuardedLock lock(s.Mutex);
            Platform::Drain(*q);
            if (!q->Messages.empty() || q->QuitPending) return WAIT_OBJECT_0;
        }
        DWORD left = INFINITE;
        if (dwMilliseconds != INFINITE) {
            const std::uint64_t now = Platform::MonotonicMilliseconds();
            if (now >= deadline) return WAIT_TIMEOUT;
            left = static_cast<DWORD>(deadline - now);
        }
        const int r = Platform::WaitUntilReady(q->Event, POLLIN, left);
        if (r < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
        if (r == 0) return WAIT_TIMEOUT;
    }
}
