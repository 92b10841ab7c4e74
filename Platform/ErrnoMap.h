// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The one map from a Linux errno to the last error a platform call reports. The device does
// not report one errno the same way from every call: a queue that finds no memory says
// ERROR_OUTOFMEMORY where a file call says ERROR_NOT_ENOUGH_MEMORY, a name too long is a bad
// queue name but a path out of range. So each call names its family, and the table in
// ErrnoMap.cpp holds the answer of every family side by side.
#pragma once

#include "dormivo/Types.h"

namespace Platform {

enum class CallFamily : unsigned {
    Files = 1u << 0,            // a path's attributes, folders removed, files deleted
    FileOpen = 1u << 1,         // CreateFileW
    FileRead = 1u << 2,         // ReadFile
    FileWrite = 1u << 3,        // WriteFile, FlushFileBuffers
    FileSeek = 1u << 4,         // SetFilePointer
    DirectoryCreate = 1u << 5,  // CreateDirectoryW
    QueueOpen = 1u << 6,        // a message queue made or opened by name
    QueueTransfer = 1u << 7,    // a message sent or received
    Objects = 1u << 8,          // the descriptors behind threads and message queues of windows
    ModuleFile = 1u << 9,       // a module file read for its version record
    RegistryFile = 1u << 10,    // the registry's database file
};

// The last error for errno e after a call of the family.
DWORD LastErrorFromErrno(int e, CallFamily family);

}  // namespace Platform
