// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Files and folders under the device root: device paths are mapped by DevicePathToHostPath,
// file handles are table objects that own a Linux file descriptor.
#include "dormivo/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/Project.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Kernel.h"

// Positions and sizes are 64 bits on every target (the build sets _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits");

namespace {

struct FileObject : Platform::Object {
    static constexpr Type kType = Type::File;
    // Takes both descriptors only once it is built: a failed allocation leaves them with the
    // caller. shareFd is fd itself, separateShare's descriptor, or -1.
    FileObject(Platform::UniqueFd&& fd, Platform::UniqueFd&& separateShare, int shareFd, bool canRead, bool canWrite)
        : Object(kType),
          OwnedFd(std::move(fd)),
          OwnedShareFd(std::move(separateShare)),
          Fd(OwnedFd.Get()),
          ShareFd(shareFd),
          CanRead(canRead),
          CanWrite(canWrite) {}

    const Platform::UniqueFd OwnedFd;
    const Platform::UniqueFd OwnedShareFd;  // closed before OwnedFd
    const int Fd;
    const int ShareFd;  // holds the share-mode locks (Fd itself, a second descriptor, or -1)
    const bool CanRead;
    const bool CanWrite;
};

// ---------------------------------------------------------------------------------------
// Share modes across processes.
//
// Each open file holds open file description (OFD) locks on single bytes far past any data:
// a shared lock on the access byte of each access it has (read, write), and on the deny byte
// of each mode it does not share (read, write, delete). A new open conflicts when another
// open holds the deny byte of an access it asks for, or the access byte of a mode it does not
// share; DeleteFileW conflicts when an open holds the delete deny byte. The test and the
// locking run under an exclusive flock of the file, so two opens cannot both pass. OFD locks
// belong to the open file description: they go with the last descriptor of the handle, and
// with the process however it ends. Shared locks need a descriptor open for reading: a
// write-only handle keeps a second, read-only descriptor of the same file for them.

enum ShareKind : int { kShareRead = 0, kShareWrite = 1, kShareDelete = 2 };
constexpr off_t kShareLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00LL);
constexpr off_t AccessByte(int kind) { return kShareLockBase + kind; }
constexpr off_t DenyByte(int kind) { return kShareLockBase + 8 + kind; }
constexpr DWORD kShareBits[] = {FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE};

// A lock of the given type on the one byte.
struct flock ByteLock(short type, off_t byte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fl;
}

// True when another open file description holds a lock on the byte.
bool HeldByOther(int fd, off_t byte) {
    struct flock fl = ByteLock(F_WRLCK, byte);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // cannot tell: no conflict
    return fl.l_type != F_UNLCK;
}

bool TakeShared(int fd, off_t byte) {
    struct flock fl = ByteLock(F_RDLCK, byte);
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The exclusive flock that makes test-and-lock one step. Waits for another process's
// test-and-lock (a few system calls), never for long: a file that some other program keeps
// flocked is treated as in use.
bool LockShareGuard(int fd) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        ::poll(nullptr, 0, 1);
    }
    return false;
}

// Tests the new open against the others and takes its locks; ERROR_SUCCESS or the error.
DWORD ClaimShare(int fd, bool canRead, bool canWrite, DWORD shareMode) {
    if (!LockShareGuard(fd)) return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
    const bool access[] = {canRead, canWrite, false};
    DWORD result = ERROR_SUCCESS;
    for (int kind = kShareRead; kind <= kShareDelete && result == ERROR_SUCCESS; ++kind) {
        if (access[kind] && HeldByOther(fd, DenyByte(kind))) result = ERROR_SHARING_VIOLATION;
        if ((shareMode & kShareBits[kind]) == 0 && HeldByOther(fd, AccessByte(kind))) result = ERROR_SHARING_VIOLATION;
    }
    for (int kind = kShareRead; kind <= kShareDelete && result == ERROR_SUCCESS; ++kind) {
        if ((access[kind] && !TakeShared(fd, AccessByte(kind))) ||
            ((shareMode & kShareBits[kind]) == 0 && !TakeShared(fd, DenyByte(kind)))) {
            result = ERROR_SHARING_VIOLATION;
        }
    }
    ::flock(fd, LOCK_UN);
    return result;
}

// A descriptor of the open file that can hold shared locks: the handle's own when it reads,
// else a read-only one of the same file (-1 when the file cannot be read at all: then the
// handle takes part in no share check).
int ShareDescriptor(int fd, bool canRead) {
    if (canRead) return fd;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// ENOENT means a missing file when its folder exists, a missing path otherwise.
DWORD MissingEntryError(const std::string& hostPath) {
    const std::size_t slash = hostPath.rfind('/');
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    const std::string folder = hostPath.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

// The last error of a failed file call: ENOENT names the missing piece when the path is known.
DWORD ErrnoToError(int error, const std::string* hostPath = nullptr,
                   Platform::CallFamily family = Platform::CallFamily::Files) {
    if (error == ENOENT && hostPath != nullptr) return MissingEntryError(*hostPath);
    return Platform::LastErrorFromErrno(error, family);
}

// Maps a device path; on a refusal the last error is set and false returned.
bool MapPath(LPCWSTR devicePath, std::string& hostPath) {
    const DWORD error = DevicePathToHostPath(devicePath, hostPath);
    if (error == ERROR_SUCCESS) return true;
    SetLastError(error);
    return false;
}

bool IsRoot(const std::string& hostPath) { return hostPath == GetDeviceRootPath(); }

std::shared_ptr<FileObject> LookupFile(HANDLE h) {
    std::shared_ptr<FileObject> file = Platform::Lookup<FileObject>(h);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

int OpenFlagsFor(bool canRead, bool canWrite) {
    if (canRead && canWrite) return O_RDWR;
    return canWrite ? O_WRONLY : O_RDONLY;
}

// Opens hostPath for the disposition. *existed tells whether the file was there before. An
// existing file is not truncated here: that waits until the share check has passed.
int OpenForDisposition(const std::string& hostPath, int accessFlags, DWORD disposition, bool* existed) {
    const int common = accessFlags | O_CLOEXEC | O_NOCTTY;
    *existed = false;
    switch (disposition) {
        case CREATE_NEW: return ::open(hostPath.c_str(), common | O_CREAT | O_EXCL, 0600);
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING: *existed = true; return ::open(hostPath.c_str(), common);
        case OPEN_ALWAYS:
        case CREATE_ALWAYS: {
            // Open first, create only when missing: the caller learns which happened. A file
            // that appears or goes in between is tried again.
            for (int attempt = 0; attempt < 8; ++attempt) {
                int fd = ::open(hostPath.c_str(), common);
                if (fd >= 0) {
                    *existed = true;
                    return fd;
                }
                if (errno != ENOENT) return -1;
                fd = ::open(hostPath.c_str(), common | O_CREAT | O_EXCL, 0600);
                if (fd >= 0 || errno != EEXIST) return fd;
            }
            errno = EBUSY;
            return -1;
        }
        default: errno = EINVAL; return -1;
    }
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetFileAttributesW);
    if (guard.Faulted()) return INVALID_FILE_ATTRIBUTES;
    std::string hostPath;
    if (!MapPath(lpFileName, hostPath)) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (::stat(hostPath.c_str(), &st) != 0) {
        SetLastError(ErrnoToError(errno, &hostPath));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & S_IWUSR) == 0) return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    Platform::EntryGuard guard(Platform::FaultPoint::CreateDirectoryW);
    if (guard.Faulted()) return FALSE;
    std::string hostPath;
    if (!MapPath(lpPathName, hostPath)) return FALSE;
    if (::mkdir(hostPath.c_str(), 0700) != 0) {
        // A missing parent is a missing path, not a missing file.
        SetLastError(ErrnoToError(errno, nullptr, Platform::CallFamily::DirectoryCreate));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    Platform::EntryGuard guard(Platform::FaultPoint::RemoveDirectoryW);
    if (guard.Faulted()) return FALSE;
    std::string hostPath;
    if (!MapPath(lpPathName, hostPath)) return FALSE;
    if (IsRoot(hostPath)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::rmdir(hostPath.c_str()) != 0) {
        SetLastError(ErrnoToError(errno, &hostPath));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    Platform::EntryGuard guard(Platform::FaultPoint::DeleteFileW);
    if (guard.Faulted()) return FALSE;
    std::string hostPath;
    if (!MapPath(lpFileName, hostPath)) return FALSE;
    struct stat st {};
    if (::lstat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // folders go with RemoveDirectoryW
        return FALSE;
    }
    // A regular file that is open somewhere without FILE_SHARE_DELETE stays. The check and
    // the unlink run under the file's share guard, so no open slips in between.
    // The guard goes with the descriptor.
    const Platform::UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    const bool regular = fd && ::fstat(fd.Get(), &opened) == 0 && S_ISREG(opened.st_mode);
    const bool checked = regular && LockShareGuard(fd.Get());
    if ((regular && !checked && errno == EWOULDBLOCK) || (checked && HeldByOther(fd.Get(), DenyByte(kShareDelete)))) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    // Only the file that was checked: one put in its place meanwhile is left alone.
    if (checked && (::lstat(hostPath.c_str(), &st) != 0 || st.st_ino != opened.st_ino || st.st_dev != opened.st_dev)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    const int result = ::unlink(hostPath.c_str());
    const int error = errno;
    if (result != 0) {
        SetLastError(ErrnoToError(error, &hostPath));
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD, HANDLE) {
    Platform::EntryGuard guard(Platform::FaultPoint::CreateFileW);
    if (guard.Faulted()) return INVALID_HANDLE_VALUE;
    constexpr DWORD kGenericAll = 0x10000000u;
    const bool canRead = (dwDesiredAccess & (GENERIC_READ | kGenericAll)) != 0;
    const bool canWrite = (dwDesiredAccess & (GENERIC_WRITE | kGenericAll)) != 0;
    const bool appendOnly = !canWrite && (dwDesiredAccess & FILE_APPEND_DATA) != 0;
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !canWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string hostPath;
    if (!MapPath(lpFileName, hostPath)) return INVALID_HANDLE_VALUE;

    bool existed = false;
    const int accessFlags = OpenFlagsFor(canRead, canWrite || appendOnly) | (appendOnly ? O_APPEND : 0);
    Platform::UniqueFd fd(OpenForDisposition(hostPath, accessFlags, dwCreationDisposition, &existed));
    if (!fd) {
        const int error = errno;
        SetLastError(ErrnoToError(error, &hostPath, Platform::CallFamily::FileOpen));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) {  // a folder opened for reading
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const int shareFd = ShareDescriptor(fd.Get(), canRead);
    Platform::UniqueFd separateShare(shareFd != fd.Get() ? shareFd : -1);
    const auto fail = [&](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (shareFd >= 0) {
        const DWORD shareError = ClaimShare(shareFd, canRead, canWrite || appendOnly, dwShareMode);
        if (shareError != ERROR_SUCCESS) return fail(shareError);
    }
    // Truncated only now that the open may go ahead (the descriptor may be read-only).
    const bool truncate =
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
    if (truncate && ::ftruncate(fd.Get(), 0) != 0 &&
        ((errno != EINVAL && errno != EBADF) || ::truncate(hostPath.c_str(), 0) != 0)) {
        return fail(ErrnoToError(errno, &hostPath));
    }
    std::shared_ptr<FileObject> file;
    try {
        file = std::make_shared<FileObject>(std::move(fd), std::move(separateShare), shareFd, canRead,
                                            canWrite || appendOnly);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    const HANDLE h = Platform::InsertHandle(std::move(file));
    const bool reportsExisting = dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              void* lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    Platform::EntryGuard guard(Platform::FaultPoint::ReadFile);
    if (guard.Faulted()) return FALSE;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->CanRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    char* out = static_cast<char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToRead) {
        const ssize_t n = ::read(file->Fd, out + done, nNumberOfBytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
            SetLastError(ErrnoToError(errno, nullptr, Platform::CallFamily::FileRead));
            return FALSE;
        }
        if (n == 0) break;  // end of file: a short read, not an error
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    return TRUE;
}

namespace {

// The writing part of WriteFile, once the call has been checked and the file found. Inlined
// into each call, so that one return fewer follows the system call.
[[gnu::always_inline]] inline BOOL WriteAll(int fd, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                                            DWORD* lpNumberOfBytesWritten) {
    const char* in = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        const ssize_t n = ::write(fd, in + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            SetLastError(ErrnoToError(errno, nullptr, Platform::CallFamily::FileWrite));
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    return TRUE;
}

}  // namespace

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten,
               void* lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    Platform::EntryGuard guard(Platform::FaultPoint::WriteFile);
    if (guard.Faulted()) return FALSE;
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->CanWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return WriteAll(file->Fd, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetFileSize);
    if (guard.Faulted()) return INVALID_FILE_SIZE;
    const std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return INVALID_FILE_SIZE;
    struct stat st {};
    if (::fstat(file->Fd, &st) != 0) {
        SetLastError(ErrnoToError(errno));
        return INVALID_FILE_SIZE;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    // INVALID_FILE_SIZE can be a true low part: success clears the last error to tell.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    Platform::EntryGuard guard(Platform::FaultPoint::SetFilePointer);
    if (guard.Faulted()) return INVALID_SET_FILE_POINTER;
    int whence = SEEK_SET;
    switch (dwMoveMethod) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    const std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return INVALID_SET_FILE_POINTER;

    // Without a high part the distance is a signed 32-bit value; with one, the two halves
    // make a signed 64-bit distance.
    const std::int64_t distance =
        lpDistanceToMoveHigh == nullptr
            ? static_cast<std::int64_t>(lDistanceToMove)
            : static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                        static_cast<DWORD>(lDistanceToMove));
    // One lseek: the log's seek to the end before each line costs a single system call.
    // Linux refuses a negative result without moving the pointer.
    const off_t now = ::lseek(file->Fd, static_cast<off_t>(distance), whence);
    if (now < 0) {
        SetLastError(ErrnoToError(errno, nullptr, Platform::CallFamily::FileSeek));
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the result must fit in 32 bits (and not read as the failure
    // value). Moves from the start or the current place are undone; a move from the end of
    // a file of 4 GiB or more cannot be, and stays at the end.
    if (lpDistanceToMoveHigh == nullptr && static_cast<std::uint64_t>(now) >= INVALID_SET_FILE_POINTER) {
        if (whence == SEEK_CUR) ::lseek(file->Fd, now - static_cast<off_t>(distance), SEEK_SET);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    const std::uint64_t position = static_cast<std::uint64_t>(now);
    if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<DWORD>(position >> 32));
    SetLastError(ERROR_SUCCESS);  // as for GetFileSize: the low part alone may look like a failure
    return static_cast<DWORD>(position);
}

BOOL FlushFileBuffers(HANDLE hFile) {
    Platform::EntryGuard guard(Platform::FaultPoint::FlushFileBuffers);
    if (guard.Faulted()) return FALSE;
    const std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->CanWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    while (::fsync(file->Fd) != 0) {
        if (errno == EINTR) continue;
        SetLastError(ErrnoToError(errno, nullptr, Platform::CallFamily::FileWrite));
        return FALSE;
    }
    return TRUE;
}

namespace Platform {

BOOL FileWriter::Open(HANDLE hFile) {
    CancelGuard guard;
    Close();
    std::shared_ptr<FileObject> file = LookupFile(hFile);
    if (!file) return FALSE;
    if (!file->CanWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    fd_ = file->Fd;
    file_ = std::move(file);
    return TRUE;
}

void FileWriter::Close() noexcept {
    CancelGuard guard(CancelGuard::KeepPending{});
    fd_ = -1;
    file_.reset();  // the descriptor closes here when the handle is closed already
}

BOOL FileWriter::Write(const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten) const {
    // As WriteFile, but for the look-up and the forced end (see Project.h).
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    EntryGuard guard(FaultPoint::WriteFile, EntryGuard::Cancel::KeepPending);
    if (guard.Faulted()) return FALSE;
    if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fd_ < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return WriteAll(fd_, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten);
}

BOOL CloseFileHandle(HANDLE h) {
    CancelGuard guard;
    // The descriptor is closed when the last call still using the object lets go of it.
    if (!Remove<FileObject>(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace Platform
