// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Point-to-point message queues on POSIX message queues.
//
// Names. A queue name becomes "/dormivo.<uid>.<escaped UTF-8 name>": letters, digits, '-',
// '_' and '.' stand as they are, every other byte as %XX, so the mapping is injective and
// never yields a '/'. A queue without a name gets "/dormivo.<uid>~<pid>.<n>" ('~' never
// appears in an escaped name) and is unlinked at once, so only this process can reach it.
//
// Messages. Each POSIX message is a 4-byte frame word and the payload; the queue's
// mq_msgsize is cbMaxMessage + 4. The frame word's first byte holds the flags, the other
// three are the tag "DMQ". Any process of the user can mq_send into a queue, so a message
// without the tag (of any length, 0 to 3 bytes included) is delivered as the bytes it is,
// with no flags: a reader skips it by its own rules and reads on.
//
// Ownership. All ends of one name in this process share one descriptor. The process that
// creates the read end (or that created the POSIX queue) owns it: a read end created while
// this process has no end of that name open replaces whatever queue of that name exists (a
// dead process's leftover, whose messages must not reach the new reader), and the owner
// unlinks the name when its last end closes. A queue that is not our user's own, or that
// others may read or write, is refused.
#include "dormivo/MsgQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/Project.h"
#include "Runtime/WideString.h"
#include "dormivo/Kernel.h"

#if defined(__SANITIZE_THREAD__)
#define DORMIVO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DORMIVO_TSAN 1
#endif
#endif
#ifdef DORMIVO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Platform {
namespace {

constexpr std::size_t kHeaderSize = sizeof(DWORD);
// The frame word's bytes after the flags byte (little-endian: 'D', 'M', 'Q').
constexpr DWORD kFrameTag = 0x514D4400u;
constexpr DWORD kFrameTagMask = 0xFFFFFF00u;
constexpr DWORD kAcceptedOptionFlags = MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN;
constexpr std::size_t kMaxPosixNameLength = NAME_MAX;  // after the leading '/'

struct SystemLimits {
    DWORD MaxMessages;
    DWORD MaxMessageSize;  // mq_msgsize, header included
};

DWORD ReadProcLimit(const char* path, DWORD fallback) {
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) return fallback;
    unsigned long value = 0;
    const bool ok = std::fscanf(f, "%lu", &value) == 1 && value > 0;
    std::fclose(f);
    return ok && value <= 0xFFFFFFFFul ? static_cast<DWORD>(value) : fallback;
}

const SystemLimits& Limits() {
    static const SystemLimits limits{ReadProcLimit("/proc/sys/fs/mqueue/msg_max", 10),
                                     ReadProcLimit("/proc/sys/fs/mqueue/msgsize_max", 8192)};
    return limits;
}

// One POSIX queue opened by this process.
struct QueueCore {
    QueueCore(std::string name, mqd_t descriptor, DWORD maxMessage)
        : PosixName(std::move(name)), Descriptor(descriptor), MaxMessage(maxMessage) {}
    ~QueueCore() { ::mq_close(Descriptor); }
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    const std::string PosixName;  // empty for a queue without a name
    const mqd_t Descriptor;
    const DWORD MaxMessage;  // payload bytes
    bool Owner = false;      // guarded by the name table's mutex
};

class QueueEnd final : public Object {
  public:
    static constexpr Type kType = Type::MsgQueue;
    QueueEnd(std::shared_ptr<QueueCore> core, bool readAccess)
        : Object(kType), Core(std::move(core)), ReadAccess(readAccess) {}
    const std::shared_ptr<QueueCore> Core;
    const bool ReadAccess;
};

struct NamedQueue {
    std::shared_ptr<QueueCore> Core;
    unsigned OpenEnds = 0;
};

struct NameTable {
    std::mutex Mutex;
    std::map<std::string, NamedQueue> ByName;
};

NameTable& Names() {
    static NameTable* table = new NameTable;  // lives to the end of the process
    return *table;
}

std::atomic<unsigned> g_privateSequence{0};

bool FailWith(DWORD error) {
    SetLastError(error);
    return false;
}

// Strict UTF-16 to UTF-8: an unpaired surrogate cannot name a queue.
bool ToUtf8(LPCWSTR s, std::string& out) { return Utf16ToUtf8Strict(s, out); }

std::string UserPrefix() { return "/dormivo." + std::to_string(::geteuid()); }

bool ValidOptions(const MSGQUEUEOPTIONS* o, bool sizesMatter) {
    if (o == nullptr || o->dwSize != sizeof(MSGQUEUEOPTIONS) || (o->dwFlags & ~kAcceptedOptionFlags) != 0) {
        return false;
    }
    if (!sizesMatter) return true;
    const SystemLimits& limits = Limits();
    return o->dwMaxMessages >= 1 && o->dwMaxMessages <= limits.MaxMessages && o->cbMaxMessage >= 1 &&
           limits.MaxMessageSize > kHeaderSize && o->cbMaxMessage <= limits.MaxMessageSize - kHeaderSize;
}

// A queue we did not make ourselves is used only when it is our user's and nobody else's.
bool IsOurOwnQueue(mqd_t q) {
    struct stat st {};
    if (::fstat(q, &st) != 0) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Opens an existing queue by its POSIX name: checked, with its own message size.
std::shared_ptr<QueueCore> OpenExisting(const std::string& posixName, DWORD* error) {
    const mqd_t q = ::mq_open(posixName.c_str(), O_RDWR | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) {
        *error = LastErrorFromErrno(errno, CallFamily::QueueOpen);
        return nullptr;
    }
    mq_attr attr{};
    if (!IsOurOwnQueue(q)) {
        ::mq_close(q);
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Compared as 64-bit values: mq_msgsize is a long, 32 bits on a 32-bit target.
    if (::mq_getattr(q, &attr) != 0 || attr.mq_msgsize < static_cast<long>(kHeaderSize) ||
        static_cast<std::uint64_t>(attr.mq_msgsize) - kHeaderSize > std::uint64_t{0xFFFFFFFFu}) {
        ::mq_close(q);
        *error = ERROR_INVALID_DATA;  // not one of our queues: no room for the flags word
        return nullptr;
    }
    return std::make_shared<QueueCore>(posixName, q,
                                       static_cast<DWORD>(attr.mq_msgsize - static_cast<long>(kHeaderSize)));
}

// Creates a new queue; fails with ERROR_ALREADY_EXISTS when the name is taken.
mqd_t CreateDescriptor(const std::string& posixName, const MSGQUEUEOPTIONS& o, DWORD* error) {
    mq_attr attr{};
    attr.mq_maxmsg = static_cast<long>(o.dwMaxMessages);
    attr.mq_msgsize = static_cast<long>(o.cbMaxMessage + kHeaderSize);
    const mqd_t q = ::mq_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        *error = LastErrorFromErrno(errno, CallFamily::QueueOpen);
        return q;
    }
    ::fchmod(q, 0600);  // exactly owner-only, whatever the umask
    return q;
}

std::shared_ptr<QueueCore> CreateNew(const std::string& posixName, const MSGQUEUEOPTIONS& o, DWORD* error) {
    const mqd_t q = CreateDescriptor(posixName, o, error);
    if (q == static_cast<mqd_t>(-1)) return nullptr;
    return std::make_shared<QueueCore>(posixName, q, o.cbMaxMessage);
}

HANDLE InsertEnd(std::shared_ptr<QueueCore> core, bool readAccess) {
    return InsertHandle(std::make_shared<QueueEnd>(std::move(core), readAccess));
}

HANDLE CreatePrivateQueue(const MSGQUEUEOPTIONS& o) {
    const std::string name =
        UserPrefix() + "~" + std::to_string(::getpid()) + "." + std::to_string(g_privateSequence.fetch_add(1));
    DWORD error = ERROR_SUCCESS;
    ::mq_unlink(name.c_str());  // a leftover of a dead process that had our pid
    const mqd_t q = CreateDescriptor(name, o, &error);
    if (q == static_cast<mqd_t>(-1)) {
        SetLastError(error);
        return nullptr;
    }
    ::mq_unlink(name.c_str());
    // No name kept: nothing to unlink at close, and no other process can open it.
    return InsertEnd(std::make_shared<QueueCore>(std::string(), q, o.cbMaxMessage), o.bReadAccess != FALSE);
}

// The expired time that makes a timed send or receive give up at once.
constexpr timespec kAlreadyExpired{0, 0};

// The kernel orders a send before the receive that takes the message; the race detector
// cannot see that, so it is told (both ends in this process share the one core).
#ifdef DORMIVO_TSAN
void NoteSend(const QueueCore& core) { __tsan_release(const_cast<QueueCore*>(&core)); }
void NoteReceive(const QueueCore& core) { __tsan_acquire(const_cast<QueueCore*>(&core)); }
#else
void NoteSend(const QueueCore&) {}
void NoteReceive(const QueueCore&) {}
#endif

// One attempt that never waits.
ssize_t TryNow(const QueueCore& core, bool receive, char* data, std::size_t size) {
    CancelGuard guard;
    for (;;) {
        if (!receive) NoteSend(core);
        const ssize_t r = receive ? ::mq_timedreceive(core.Descriptor, data, size, nullptr, &kAlreadyExpired)
                                  : (::mq_timedsend(core.Descriptor, data, size, 0, &kAlreadyExpired) == 0 ? 0 : -1);
        if (r >= 0 && receive) NoteReceive(core);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Receives or sends one message within dwTimeout (INFINITE, 0 or milliseconds): tries, and
// while the queue is empty (or full) sleeps in the platform's blocking point until it is
// not, holding no lock; another reader or writer may come first, so it tries again. The
// wait runs on the monotonic clock. Fails with errno ETIMEDOUT when the time is up.
//
// A reader that may wait waits first: a reader is mostly there before its message (the
// monitor thread sleeps between transitions), and a wait on a queue that holds a message
// returns at once, so a message costs two system calls (ppoll, receive) whether it came
// before the read or during it, never a failed receive in front of them.
ssize_t Exchange(const QueueCore& core, bool receive, char* data, std::size_t size, DWORD dwTimeout) {
    const std::uint64_t deadline = dwTimeout == INFINITE ? 0 : MonotonicMilliseconds() + dwTimeout;
    for (bool tryNow = !receive || dwTimeout == 0;; tryNow = true) {
        if (tryNow) {
            const ssize_t r = TryNow(core, receive, data, size);
            if (r >= 0) return r;
            if (errno != ETIMEDOUT && errno != EAGAIN) return r;
        }
        DWORD left = INFINITE;
        if (dwTimeout != INFINITE) {
            const std::uint64_t now = MonotonicMilliseconds();
            if (now >= deadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            left = static_cast<DWORD>(deadline - now);
        }
        const int ready = WaitUntilReady(core.Descriptor, receive ? POLLIN : POLLOUT, left);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// The buffer that holds one POSIX message: header and payload.
std::vector<char>& MessageBuffer(std::size_t size) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

// Header and payload in this thread's message buffer.
char* Compose(const void* data, DWORD size, DWORD flags) {
    CancelGuard guard;
    std::vector<char>& buffer = MessageBuffer(kHeaderSize + size);
    const DWORD frame = kFrameTag | flags;
    std::memcpy(buffer.data(), &frame, kHeaderSize);
    if (size > 0) std::memcpy(buffer.data() + kHeaderSize, data, size);
    return buffer.data();
}

bool Send(const QueueCore& core, const void* data, DWORD size, DWORD timeout, DWORD flags, DWORD* error) {
    char* message = Compose(data, size, flags);
    if (Exchange(core, false, message, kHeaderSize + size, timeout) == 0) return true;
    *error = LastErrorFromErrno(errno, CallFamily::QueueTransfer);
    return false;
}

}  // namespace

std::string MsgQueuePosixName(LPCWSTR lpszName) {
    if (lpszName == nullptr) return {};
    std::string utf8;
    if (!ToUtf8(lpszName, utf8)) return {};
    std::string name = UserPrefix() + ".";
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '.') {
            name.push_back(static_cast<char>(b));
        } else {
            name.push_back('%');
            name.push_back(kHex[b >> 4]);
            name.push_back(kHex[b & 0xF]);
        }
        if (name.size() - 1 > kMaxPosixNameLength) return {};
    }
    return name;
}

bool WriteMsgQueueNow(Object& queueEnd, const void* lpBuffer, DWORD cbDataSize, DWORD dwFlags, DWORD* error) {
    CancelGuard guard;
    if (queueEnd.ObjectType != Object::Type::MsgQueue) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    const QueueCore& core = *static_cast<QueueEnd&>(queueEnd).Core;
    if (cbDataSize > core.MaxMessage) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    return Send(core, lpBuffer, cbDataSize, 0, dwFlags, error);
}

}  // namespace Platform

using Platform::QueueCore;
using Platform::QueueEnd;

HANDLE CreateMsgQueue(LPCWSTR lpszName, MSGQUEUEOPTIONS* lpOptions) {
    Platform::EntryGuard guard(Platform::FaultPoint::CreateMsgQueue);
    if (guard.Faulted()) return nullptr;
    if (!Platform::ValidOptions(lpOptions, true)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const MSGQUEUEOPTIONS& o = *lpOptions;
    if (lpszName == nullptr) return Platform::CreatePrivateQueue(o);
    const std::string posixName = Platform::MsgQueuePosixName(lpszName);
    if (posixName.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }

    Platform::NameTable& names = Platform::Names();
    std::lock_guard<std::mutex> lock(names.Mutex);
    auto it = names.ByName.find(posixName);
    if (it != names.ByName.end()) {
        // Both ends of one name in this process are one queue.
        if (o.bReadAccess && !it->second.Core->Owner) {
            it->second.Core->Owner = true;
            Platform::RecordQueueOwner(posixName);
        }
        ++it->second.OpenEnds;
        return Platform::InsertEnd(it->second.Core, o.bReadAccess != FALSE);
    }

    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<QueueCore> core;
    if (o.bReadAccess) {
        // A new reader: whatever queue has this name is not ours to continue. The ledger
        // names us first, so that a process killed in between leaves a line that the next
        // sweep acts on, never a queue that no ledger knows.
        Platform::RecordQueueOwner(posixName);
        ::mq_unlink(posixName.c_str());
        core = Platform::CreateNew(posixName, o, &error);
        // Still taken: another user's queue that we may not remove.
        if (!core && error == ERROR_ALREADY_EXISTS) error = ERROR_ACCESS_DENIED;
        if (!core) Platform::ForgetQueueOwner(posixName);
    } else {
        // A writer joins a queue that exists, or makes it. Retry while another process
        // removes or creates the name between our two attempts.
        for (int attempt = 0; attempt < 8 && !core; ++attempt) {
            core = Platform::CreateNew(posixName, o, &error);
            if (!core && error == ERROR_ALREADY_EXISTS) {
                core = Platform::OpenExisting(posixName, &error);
                if (core) break;
                if (error != ERROR_FILE_NOT_FOUND) break;
                continue;
            }
            if (core) core->Owner = true;
            break;
        }
    }
    if (!core) {
        SetLastError(error);
        return nullptr;
    }
    if (o.bReadAccess) {
        core->Owner = true;
    } else if (core->Owner) {
        Platform::RecordQueueOwner(posixName);
    }
    Platform::NamedQueue& entry = names.ByName[posixName];
    entry.Core = core;
    entry.OpenEnds = 1;
    return Platform::InsertEnd(std::move(core), o.bReadAccess != FALSE);
}

HANDLE OpenMsgQueueByName(LPCWSTR lpszName, MSGQUEUEOPTIONS* lpOptions) {
    Platform::EntryGuard guard(Platform::FaultPoint::OpenMsgQueueByName);
    if (guard.Faulted()) return nullptr;
    // The queue's sizes are its own; only the record's shape and the end matter here.
    if (lpszName == nullptr || !Platform::ValidOptions(lpOptions, false)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string posixName = Platform::MsgQueuePosixName(lpszName);
    if (posixName.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    Platform::NameTable& names = Platform::Names();
    std::lock_guard<std::mutex> lock(names.Mutex);
    auto it = names.ByName.find(posixName);
    if (it != names.ByName.end()) {
        ++it->second.OpenEnds;
        return Platform::InsertEnd(it->second.Core, lpOptions->bReadAccess != FALSE);
    }
    DWORD error = ERROR_SUCCESS;
    auto core = Platform::OpenExisting(posixName, &error);
    if (!core) {
        SetLastError(error);
        return nullptr;
    }
    Platform::NamedQueue& entry = names.ByName[posixName];
    entry.Core = core;
    entry.OpenEnds = 1;
    return Platform::InsertEnd(std::move(core), lpOptions->bReadAccess != FALSE);
}

BOOL ReadMsgQueue(HANDLE hMsgQ, void* lpBuffer, DWORD cbBufferSize, DWORD* lpNumberOfBytesRead, DWORD dwTimeout,
                  DWORD* pdwFlags) {
    Platform::WaitingCall waiting;
    std::shared_ptr<QueueEnd> end;
    std::vector<char>* buffer = nullptr;
    {
        Platform::EntryGuard guard(Platform::FaultPoint::ReadMsgQueue);
        if (guard.Faulted()) return FALSE;
        end = Platform::Lookup<QueueEnd>(hMsgQ);
        if (!end) return Platform::FailWith(ERROR_INVALID_HANDLE);
        if (!end->ReadAccess) return Platform::FailWith(ERROR_ACCESS_DENIED);
        if (lpBuffer == nullptr) return Platform::FailWith(ERROR_INVALID_PARAMETER);
        // Checked before reading, so a message is never taken and then lost.
        if (cbBufferSize < end->Core->MaxMessage) return Platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
        buffer = &Platform::MessageBuffer(Platform::kHeaderSize + end->Core->MaxMessage);
    }
    const QueueCore& core = *end->Core;
    const std::size_t capacity = Platform::kHeaderSize + core.MaxMessage;
    // No internal lock is held here: the wait is the platform's blocking point.
    const ssize_t n = Platform::Exchange(core, true, buffer->data(), capacity, dwTimeout);
    const int receiveError = errno;
    // A message taken is copied out whole; a thread ended meanwhile parks as the call returns.
    Platform::CancelGuard guard{Platform::CancelGuard::KeepPending{}};
    if (n < 0) {
        return Platform::FailWith(Platform::LastErrorFromErrno(receiveError, Platform::CallFamily::QueueTransfer));
    }
    DWORD frame = 0;
    if (static_cast<std::size_t>(n) >= Platform::kHeaderSize)
        std::memcpy(&frame, buffer->data(), Platform::kHeaderSize);
    const bool framed = (frame & Platform::kFrameTagMask) == Platform::kFrameTag;
    // A foreign message is its bytes, all of them; it may be up to 4 bytes longer than ours.
    const std::size_t skip = framed ? Platform::kHeaderSize : 0;
    const DWORD payload = static_cast<DWORD>(static_cast<std::size_t>(n) - skip);
    if (payload > cbBufferSize) return Platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (payload > 0) std::memcpy(lpBuffer, buffer->data() + skip, payload);
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = payload;
    const DWORD flags = framed ? frame : 0;
    if (pdwFlags != nullptr) *pdwFlags = flags & MSGQUEUE_MSGALERT;
    return TRUE;
}

BOOL WriteMsgQueue(HANDLE hMsgQ, const void* lpBuffer, DWORD cbDataSize, DWORD dwTimeout, DWORD dwFlags) {
    Platform::WaitingCall waiting;
    std::shared_ptr<QueueEnd> end;
    {
        Platform::EntryGuard guard(Platform::FaultPoint::WriteMsgQueue);
        if (guard.Faulted()) return FALSE;
        end = Platform::Lookup<QueueEnd>(hMsgQ);
        if (!end) return Platform::FailWith(ERROR_INVALID_HANDLE);
        if (end->ReadAccess) return Platform::FailWith(ERROR_ACCESS_DENIED);
        if ((lpBuffer == nullptr && cbDataSize > 0) || (dwFlags & ~MSGQUEUE_MSGALERT) != 0) {
            return Platform::FailWith(ERROR_INVALID_PARAMETER);
        }
        if (cbDataSize > end->Core->MaxMessage) return Platform::FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD error = ERROR_SUCCESS;
    if (!Platform::Send(*end->Core, lpBuffer, cbDataSize, dwTimeout, dwFlags, &error)) {
        Platform::CancelGuard guard;
        return Platform::FailWith(error);
    }
    return TRUE;
}

BOOL CloseMsgQueue(HANDLE hMsgQ) {
    Platform::EntryGuard guard(Platform::FaultPoint::CloseMsgQueue,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return FALSE;
    auto end = Platform::Remove<QueueEnd>(hMsgQ);
    if (!end) return Platform::FailWith(ERROR_INVALID_HANDLE);
    const std::string& posixName = end->Core->PosixName;
    if (posixName.empty()) return TRUE;
    Platform::NameTable& names = Platform::Names();
    std::lock_guard<std::mutex> lock(names.Mutex);
    auto it = names.ByName.find(posixName);
    if (it != names.ByName.end() && it->second.Core == end->Core && --it->second.OpenEnds == 0) {
        // No queue outlives the close of its ends. Calls still using the descriptor keep it
        // open until they return.
        if (it->second.Core->Owner) {
            ::mq_unlink(posixName.c_str());
            Platform::ForgetQueueOwner(posixName);
        }
        names.ByName.erase(it);
    }
    return TRUE;
}

BOOL MsgQueueHeldBy(HANDLE hMsgQ, DWORD dwProcessId) {
    Platform::CancelGuard guard;
    const auto end = Platform::Lookup<QueueEnd>(hMsgQ);
    if (!end) return Platform::FailWith(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    struct stat queue {};
    if (::fstat(end->Core->Descriptor, &queue) != 0) return TRUE;
    // The process's descriptors as the kernel lists them; each one is looked at through its
    // link, which leads to the object it holds (a queue's inode on the mqueue file system).
    const std::string folder = "/proc/" + std::to_string(dwProcessId) + "/fd";
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) {
        // Gone; or not ours to look into, or no /proc to look in.
        return errno == ENOENT && ::access("/proc/self/fd", F_OK) == 0 ? FALSE : TRUE;
    }
    bool unknown = false;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, 0) != 0) {
            if (errno != ENOENT) unknown = true;  // closed meanwhile, or not to be looked at
            continue;
        }
        if (st.st_dev == queue.st_dev && st.st_ino == queue.st_ino) return TRUE;
    }
    return unknown ? TRUE : FALSE;
}
