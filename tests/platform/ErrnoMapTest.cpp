// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The errno of a failed Linux call as each family of platform calls reports it.
#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/ErrnoMap.h"

namespace {

using Platform::CallFamily;

struct Case {
    CallFamily Family;
    int Errno;
    DWORD Expected;
};

TEST(ErrnoMap, EachFamilyAnswersAsTheDeviceDoes) {
    const Case cases[] = {
        // Files and queues part ways on memory, room and long names.
        {CallFamily::Files, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {CallFamily::QueueOpen, ENOMEM, ERROR_OUTOFMEMORY},
        {CallFamily::QueueTransfer, ENOMEM, ERROR_OUTOFMEMORY},
        {CallFamily::FileWrite, ENOSPC, ERROR_DISK_FULL},
        {CallFamily::QueueOpen, ENOSPC, ERROR_OUTOFMEMORY},
        {CallFamily::FileOpen, ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {CallFamily::QueueOpen, ENAMETOOLONG, ERROR_INVALID_NAME},
        // Answers of one call, and the shared answer the call's neighbours keep.
        {CallFamily::FileOpen, EEXIST, ERROR_FILE_EXISTS},
        {CallFamily::DirectoryCreate, EEXIST, ERROR_ALREADY_EXISTS},
        {CallFamily::QueueOpen, EEXIST, ERROR_ALREADY_EXISTS},
        {CallFamily::DirectoryCreate, ENOENT, ERROR_PATH_NOT_FOUND},
        {CallFamily::Files, ENOENT, ERROR_FILE_NOT_FOUND},
        {CallFamily::FileRead, EIO, ERROR_READ_FAULT},
        {CallFamily::FileWrite, EIO, ERROR_WRITE_FAULT},
        {CallFamily::Files, EIO, ERROR_GEN_FAILURE},
        {CallFamily::FileSeek, EINVAL, ERROR_NEGATIVE_SEEK},
        {CallFamily::FileRead, EINVAL, ERROR_INVALID_PARAMETER},
        {CallFamily::QueueTransfer, ETIMEDOUT, ERROR_TIMEOUT},
        {CallFamily::QueueTransfer, EAGAIN, ERROR_TIMEOUT},
        {CallFamily::QueueOpen, EAGAIN, ERROR_GEN_FAILURE},
        // Shared by every family that can meet them.
        {CallFamily::Files, EACCES, ERROR_ACCESS_DENIED},
        {CallFamily::QueueOpen, EPERM, ERROR_ACCESS_DENIED},
        {CallFamily::Files, EROFS, ERROR_ACCESS_DENIED},
        {CallFamily::Files, ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {CallFamily::Files, ELOOP, ERROR_PATH_NOT_FOUND},
        {CallFamily::FileWrite, EPIPE, ERROR_BROKEN_PIPE},
        {CallFamily::FileRead, EBADF, ERROR_INVALID_HANDLE},
        {CallFamily::QueueOpen, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {CallFamily::Objects, ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        // Descriptors for threads and windows: anything but the descriptor limit is memory.
        {CallFamily::Objects, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {CallFamily::Objects, EINVAL, ERROR_NOT_ENOUGH_MEMORY},
        // A module file: missing, refused, or no version record to be had.
        {CallFamily::ModuleFile, ENOENT, ERROR_FILE_NOT_FOUND},
        {CallFamily::ModuleFile, ENOTDIR, ERROR_FILE_NOT_FOUND},
        {CallFamily::ModuleFile, EACCES, ERROR_ACCESS_DENIED},
        {CallFamily::ModuleFile, ELOOP, ERROR_RESOURCE_TYPE_NOT_FOUND},
        // The registry's database: refused, or not to be opened.
        {CallFamily::RegistryFile, EACCES, ERROR_ACCESS_DENIED},
        {CallFamily::RegistryFile, ENOENT, ERROR_CANTOPEN},
        // An errno no row names.
        {CallFamily::Files, EXDEV, ERROR_GEN_FAILURE},
        {CallFamily::QueueOpen, EXDEV, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::LastErrorFromErrno(c.Errno, c.Family), c.Expected)
            << "family " << static_cast<unsigned>(c.Family) << ", errno " << c.Errno;
    }
}

}  // namespace
