// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Platform/ErrnoMap.h"

#include <cerrno>
#include <iterator>

namespace Platform {
namespace {

constexpr unsigned Bit(CallFamily f) { return static_cast<unsigned>(f); }

constexpr unsigned kFileCalls = Bit(CallFamily::Files) | Bit(CallFamily::FileOpen) | Bit(CallFamily::FileRead) |
                                Bit(CallFamily::FileWrite) | Bit(CallFamily::FileSeek) |
                                Bit(CallFamily::DirectoryCreate);
constexpr unsigned kQueueCalls = Bit(CallFamily::QueueOpen) | Bit(CallFamily::QueueTransfer);

struct Row {
    int Errno;
    unsigned Families;
    DWORD Error;
};

// The first row that names both the errno and the call's family holds the answer; the rows
// of one call family stand before the rows it shares with others.
constexpr Row kRows[] = {
    // Answers of one call.
    {EEXIST, Bit(CallFamily::FileOpen), ERROR_FILE_EXISTS},            // CREATE_NEW on a file that is there
    {ENOENT, Bit(CallFamily::DirectoryCreate), ERROR_PATH_NOT_FOUND},  // the parent is missing
    {EIO, Bit(CallFamily::FileRead), ERROR_READ_FAULT},
    {EIO, Bit(CallFamily::FileWrite), ERROR_WRITE_FAULT},
    {EINVAL, Bit(CallFamily::FileSeek), ERROR_NEGATIVE_SEEK},
    {ETIMEDOUT, Bit(CallFamily::QueueTransfer), ERROR_TIMEOUT},
    {EAGAIN, Bit(CallFamily::QueueTransfer), ERROR_TIMEOUT},       // a zero wait on a full or empty queue
    {ENOTDIR, Bit(CallFamily::ModuleFile), ERROR_FILE_NOT_FOUND},  // else: no version record there

    // Where files and queues differ: a queue's room is memory; its name is a name, not a path.
    {ENOMEM, kFileCalls | Bit(CallFamily::Objects), ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, kQueueCalls, ERROR_OUTOFMEMORY},
    {ENOSPC, kFileCalls, ERROR_DISK_FULL},
    {ENOSPC, kQueueCalls, ERROR_OUTOFMEMORY},  // the user's queue space is used up
    {ENAMETOOLONG, kFileCalls, ERROR_FILENAME_EXCED_RANGE},
    {ENAMETOOLONG, kQueueCalls, ERROR_INVALID_NAME},

    // Shared answers.
    {ENOENT, kFileCalls | kQueueCalls | Bit(CallFamily::ModuleFile), ERROR_FILE_NOT_FOUND},
    {ENOTDIR, kFileCalls, ERROR_PATH_NOT_FOUND},
    {ELOOP, kFileCalls, ERROR_PATH_NOT_FOUND},
    {EACCES, kFileCalls | kQueueCalls | Bit(CallFamily::ModuleFile) | Bit(CallFamily::RegistryFile),
     ERROR_ACCESS_DENIED},
    {EPERM, kFileCalls | kQueueCalls, ERROR_ACCESS_DENIED},
    {EROFS, kFileCalls, ERROR_ACCESS_DENIED},
    {EISDIR, kFileCalls, ERROR_ACCESS_DENIED},
    {ETXTBSY, kFileCalls, ERROR_ACCESS_DENIED},
    {EEXIST, kFileCalls | kQueueCalls, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, kFileCalls, ERROR_DIR_NOT_EMPTY},
    {EDQUOT, kFileCalls, ERROR_DISK_FULL},
    {EFBIG, kFileCalls, ERROR_DISK_FULL},
    {EMFILE, kFileCalls | kQueueCalls | Bit(CallFamily::Objects), ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, kFileCalls | kQueueCalls | Bit(CallFamily::Objects), ERROR_TOO_MANY_OPEN_FILES},
    {EBADF, kFileCalls, ERROR_INVALID_HANDLE},
    {EINVAL, kFileCalls | kQueueCalls, ERROR_INVALID_PARAMETER},
    {EBUSY, kFileCalls, ERROR_BUSY},
    {EPIPE, kFileCalls, ERROR_BROKEN_PIPE},
};

// What a family reports for an errno no row names.
DWORD Fallback(CallFamily family) {
    switch (family) {
        case CallFamily::Objects: return ERROR_NOT_ENOUGH_MEMORY;
        case CallFamily::ModuleFile: return ERROR_RESOURCE_TYPE_NOT_FOUND;
        case CallFamily::RegistryFile: return ERROR_CANTOPEN;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

DWORD LastErrorFromErrno(int e, CallFamily family) {
    for (const Row& row : kRows) {
        if (row.Errno == e && (row.Families & Bit(family)) != 0) return row.Error;
    }
    return Fallback(family);
}

}  // namespace Platform
