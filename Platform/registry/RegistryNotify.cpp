// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry change notifications: one platform thread per process, started with the first
// watch and ended with the last.
//
// Writers log each change in the database and then touch <root>/registry.db-notify; the
// thread sleeps in poll() on an inotify watch of that file (and an eventfd for its own
// stop and re-arm), reads the change rows after the last one it has seen, and calls the
// matching callbacks with no lock held. The watch is set up before the first read, and
// the rows are read again after every wake, so no write is missed.
//
// The thread also watches the device root's folder: when the database file is removed or
// replaced under the process, the store reopens it (a removed one is made anew from the
// default image) and every watch is told its value as it is now.
#include "dormivo/RegistryNotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <thread>
#include <vector>

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/registry/RegistryStore.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"

namespace {

namespace Store = Platform::RegistryStore;

struct Watch : Platform::Object {
    static constexpr Type kType = Type::RegistryNotification;
    Watch() : Object(kType) {}
    std::string PathFold;
    std::string ValueFold;
    REGISTRYNOTIFYCALLBACK Callback = nullptr;
    DWORD_PTR UserData = 0;
    HREGNOTIFY Handle = nullptr;
    // Guarded by NotifyState::Mutex:
    std::int64_t StartSeq = 0;  // changes up to this one happened before the watch
    bool Closed = false;
};

// One notification thread's wake-up sources; closed when the thread has gone.
struct ThreadControl {
    Platform::UniqueFd Inotify;
    Platform::UniqueFd Wake;
    int WatchDescriptor = -1;
    int FolderWatch = -1;
    bool Stop = false;  // guarded by NotifyState::Mutex
};

struct NotifyState {
    std::mutex Mutex;
    std::condition_variable CallbackDone;
    std::vector<std::shared_ptr<Watch>> Watches;
    std::shared_ptr<ThreadControl> Control;
    std::thread Thread;
    std::thread::id ThreadId;
    const Watch* Running = nullptr;  // the watch whose callback runs now
    bool RootChanged = false;
};

NotifyState& State() {
    static NotifyState* state = new NotifyState;  // the thread may outlive static destruction
    return *state;
}

void Signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {}
}

// Watches the notify file of the open database, creating it when needed.
DWORD Arm(ThreadControl& control, std::int64_t& seq, std::uint64_t& generation) {
    std::string path;
    DWORD e = Store::Snapshot(seq, path, generation);
    if (e != ERROR_SUCCESS) return e;
    if (!Platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))) return ERROR_CANTOPEN;
    if (control.WatchDescriptor >= 0) inotify_rm_watch(control.Inotify.Get(), control.WatchDescriptor);
    control.WatchDescriptor = inotify_add_watch(control.Inotify.Get(), path.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    if (control.WatchDescriptor < 0) return ERROR_CANTOPEN;
    if (control.FolderWatch >= 0) inotify_rm_watch(control.Inotify.Get(), control.FolderWatch);
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    control.FolderWatch =
        inotify_add_watch(control.Inotify.Get(), folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    return control.FolderWatch >= 0 ? ERROR_SUCCESS : ERROR_CANTOPEN;
}

bool Matches(const Watch& w, const Store::Change& c) {
    if (c.ChangeKind == Store::Change::Kind::DeleteKey) {
        // The key or one above it went, and the value with it.
        return w.PathFold == c.PathFold ||
               (w.PathFold.size() > c.PathFold.size() && w.PathFold.compare(0, c.PathFold.size(), c.PathFold) == 0 &&
                w.PathFold[c.PathFold.size()] == '\\');
    }
    return w.PathFold == c.PathFold && w.ValueFold == c.ValueFold;
}

// Runs one callback unless the watch was closed; its closer waits while it runs.
void Invoke(const std::shared_ptr<Watch>& w, const ThreadControl& control, const BYTE* data, UINT size) {
    NotifyState& s = State();
    {
        Platform::GuardedLock lock(s.Mutex);
        if (w->Closed || control.Stop) return;
        s.Running = w.get();
    }
    w->Callback(w->Handle, w->UserData, data, size);
    {
        Platform::GuardedLock lock(s.Mutex);
        s.Running = nullptr;
    }
    s.CallbackDone.notify_all();
}

// The watches that a change after seq concerns (null when the thread is stopping).
std::vector<std::shared_ptr<Watch>> Interested(const ThreadControl& control, std::int64_t seq,
                                               const Store::Change* change) {
    NotifyState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    std::vector<std::shared_ptr<Watch>> out;
    if (control.Stop) return out;
    for (const auto& w : s.Watches) {
        if (w->Closed || w->StartSeq >= seq) continue;
        if (change == nullptr || Matches(*w, *change)) out.push_back(w);
    }
    return out;
}

const BYTE kEmpty = 0;

void Deliver(const ThreadControl& control, std::int64_t& last) {
    for (;;) {
        std::vector<Store::Change> changes;
        bool gap = false;
        if (Store::ReadChanges(last, changes, gap) != ERROR_SUCCESS || changes.empty()) return;
        if (gap) {
            // Rows this thread never saw were pruned. A watch that may have missed one and
            // has no later change among the rows read is given its value as it is now.
            for (const auto& w : Interested(control, changes.front().Seq - 1, nullptr)) {
                bool later = false;
                for (const Store::Change& c : changes) later = later || Matches(*w, c);
                if (later) continue;
                bool exists = false;
                std::vector<BYTE> data;
                if (Store::ReadCurrent(w->PathFold, w->ValueFold, exists, data) != ERROR_SUCCESS) continue;
                Invoke(w, control, exists ? (data.empty() ? &kEmpty : data.data()) : nullptr,
                       exists ? static_cast<UINT>(data.size()) : 0);
            }
        }
        for (const Store::Change& c : changes) {
            const BYTE* data = c.HasData ? (c.Data.empty() ? &kEmpty : c.Data.data()) : nullptr;
            const UINT size = c.HasData ? static_cast<UINT>(c.Data.size()) : 0;
            for (const auto& w : Interested(control, c.Seq, &c)) Invoke(w, control, data, size);
            last = c.Seq;
        }
    }
}

// Waits until the folder has been quiet for a moment (at most a second): a registry being
// removed goes with its -wal and -shm files, and a new database must not meet the old ones.
void WaitForQuiet(const ThreadControl& control) {
    for (int i = 0; i < 20; ++i) {
        pollfd fd{control.Inotify.Get(), POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) return;
        Drain(control.Inotify.Get());
    }
}

// Every watch's value as it is now, after the database was replaced.
void ReportCurrent(const ThreadControl& control) {
    for (const auto& w : Interested(control, std::numeric_limits<std::int64_t>::max(), nullptr)) {
        bool exists = false;
        std::vector<BYTE> data;
        if (Store::ReadCurrent(w->PathFold, w->ValueFold, exists, data) != ERROR_SUCCESS) continue;
        Invoke(w, control, exists ? (data.empty() ? &kEmpty : data.data()) : nullptr,
               exists ? static_cast<UINT>(data.size()) : 0);
    }
}

void ThreadMain(std::shared_ptr<ThreadControl> control, std::int64_t last) {
    Platform::CancelGuard guard;
    NotifyState& s = State();
    bool rearm = false, report = false;  // kept until the new database could be opened
    for (;;) {
        if (!rearm) Deliver(*control, last);
        pollfd fds[2] = {{control->Inotify.Get(), POLLIN, 0}, {control->Wake.Get(), POLLIN, 0}};
        if (::poll(fds, 2, rearm ? 100 : -1) < 0 && errno != EINTR) return;
        Drain(control->Inotify.Get());
        Drain(control->Wake.Get());
        {
            Platform::GuardedLock lock(s.Mutex);
            if (control->Stop) return;
            rearm = rearm || s.RootChanged;
            s.RootChanged = false;
        }
        if (Store::ReplacedUnderUs()) {
            WaitForQuiet(*control);
            rearm = report = true;
        }
        if (!rearm) continue;
        // Another database: its change numbers start afresh for every watch.
        std::uint64_t generation = 0;
        if (Arm(*control, last, generation) != ERROR_SUCCESS) continue;
        rearm = false;
        {
            Platform::GuardedLock lock(s.Mutex);
            for (const auto& w : s.Watches) w->StartSeq = last;
        }
        if (report) ReportCurrent(*control);
        report = false;
    }
}

}  // namespace

HRESULT RegistryNotifyCallback(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                               REGISTRYNOTIFYCALLBACK pfnRegistryNotifyCallback, DWORD_PTR dwUserData,
                               NOTIFICATIONCONDITION* pCondition, HREGNOTIFY* phNotify) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegistryNotifyCallback);
    if (guard.Faulted()) return HRESULT_FROM_WIN32(guard.Error());
    DWORD e = 0;
    if (phNotify != nullptr) *phNotify = nullptr;
    if (phNotify == nullptr || pfnRegistryNotifyCallback == nullptr || pszValueName == nullptr ||
        pCondition != nullptr) {
        return E_INVALIDARG;
    }
    std::string baseFold;
    if ((e = Platform::RegistryKeyPathFold(hKey, baseFold)) != ERROR_SUCCESS) {
        SetLastError(e);
        return HRESULT_FROM_WIN32(e);
    }
    // Watches go by path, so a watch on a key that does not exist yet works once it does.
    auto w = std::make_shared<Watch>();
    if ((e = Store::FoldPath(baseFold, pszSubKey != nullptr ? pszSubKey : u"", w->PathFold)) != ERROR_SUCCESS ||
        (e = Store::CheckValueName(pszValueName)) != ERROR_SUCCESS) {
        SetLastError(e);
        return E_INVALIDARG;
    }
    w->ValueFold = Store::FoldName(pszValueName);
    w->Callback = pfnRegistryNotifyCallback;
    w->UserData = dwUserData;

    NotifyState& s = State();
    Platform::GuardedLock lock(s.Mutex);  // taken before the store's lock, never after
    std::int64_t seq = 0;
    std::uint64_t generation = 0;
    if (!s.Control) {
        // First watch: the thread's wake-up sources are set up here, so a failure is reported.
        auto control = std::make_shared<ThreadControl>();
        control->Inotify.Reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        control->Wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!control->Inotify || !control->Wake) return E_FAIL;
        if ((e = Arm(*control, seq, generation)) != ERROR_SUCCESS) {
            SetLastError(e);
            return HRESULT_FROM_WIN32(e);
        }
        try {
            s.Thread = std::thread(ThreadMain, control, seq);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        s.ThreadId = s.Thread.get_id();
        s.Control = std::move(control);
    } else {
        std::string path;
        if ((e = Store::Snapshot(seq, path, generation)) != ERROR_SUCCESS) {
            SetLastError(e);
            return HRESULT_FROM_WIN32(e);
        }
    }
    w->StartSeq = seq;
    w->Handle = reinterpret_cast<HREGNOTIFY>(Platform::InsertHandle(w));
    s.Watches.push_back(w);
    *phNotify = w->Handle;
    return S_OK;
}

HRESULT RegistryCloseNotification(HREGNOTIFY hNotify) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegistryCloseNotification,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return HRESULT_FROM_WIN32(guard.Error());
    const auto w = Platform::Remove<Watch>(reinterpret_cast<HANDLE>(hNotify));
    if (!w) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    NotifyState& s = State();
    std::thread ended;
    {
        std::unique_lock<std::mutex> lock(s.Mutex);
        w->Closed = true;
        std::erase(s.Watches, w);
        const bool onThread = std::this_thread::get_id() == s.ThreadId;
        // From its own callback the close returns at once; anywhere else it waits for it.
        if (!onThread) s.CallbackDone.wait(lock, [&] { return s.Running != w.get(); });
        if (s.Watches.empty() && s.Control) {
            s.Control->Stop = true;
            Signal(s.Control->Wake.Get());
            if (onThread) {
                s.Thread.detach();  // it ends when the callback returns
            } else {
                ended = std::move(s.Thread);
            }
            s.Control.reset();
            s.ThreadId = std::thread::id();
        }
    }
    if (ended.joinable()) ended.join();
    return S_OK;
}

namespace Platform {

void RegistryRootChanged() {
    NotifyState& s = State();
    GuardedLock lock(s.Mutex);
    if (!s.Control) return;
    s.RootChanged = true;
    Signal(s.Control->Wake.Get());
}

}  // namespace Platform
