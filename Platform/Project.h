// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Platform calls for this project's own programs (the host, dormivo-power, the bridge) and
// tests. libdormivo-platform.so exports them under its private version node; this header is
// not installed, and the names may change in any release.
#pragma once

#include <cstddef>
#include <memory>

#include "dormivo/Types.h"

// Whether process dwProcessId holds the queue of hMsgQ open, as the reader of a queue named
// for it does (the monitor queue): FALSE, with ERROR_SUCCESS, when the process has ended or
// none of its descriptors is this queue (one left behind under a name that a new process
// with an old one's id now stands for); TRUE when it holds it, or when that cannot be told
// (another user's process, or no /proc). FALSE with ERROR_INVALID_HANDLE for a bad handle.
BOOL MsgQueueHeldBy(HANDLE hMsgQ, DWORD dwProcessId);

// For a thread that waits in a poll loop of its own: a descriptor that is readable whenever
// a message may be waiting in the calling thread's queue. Poll it, then take messages with
// PeekMessageW until it finds none (which also ends the readiness). It belongs to the queue
// and is closed with it, never by the caller. -1 with the last error set on failure.
int GetMessageQueueDescriptor();

namespace Platform {

// Sees every debugger line as it is emitted, whatever else happens to it (stderr, the
// journal, a test's capture); called on the emitting thread, one call at a time. A host
// watching the library sets it; null stops it. The observer must not emit debug output.
using DebugObserver = void (*)(void* context, const WCHAR* line, std::size_t length);
void SetDebugObserver(DebugObserver observer, void* context);

// A host that shows the debugger lines itself (dormivo-host --demo): while set, each line
// goes to the sink instead of stderr and the journal (the observer above still sees it); null
// gives the lines back to stderr. Called like the observer, under the same rules.
void SetDebugSink(DebugObserver sink, void* context);

// A debugger line made in UTF-8 already (the logger's), its line end included: written to
// stderr or the journal as OutputDebugLine would write its UTF-16 text (TRUE). FALSE, with
// nothing written, while something captures, observes or takes the lines, which they take in
// UTF-16: the line then goes to OutputDebugLine, as every other line. Called under a
// LibraryCallGuard, which holds a forced end off over the write (no guard of its own).
bool OutputDebugUtf8Line(const char* line, std::size_t bytes);

struct Object;

// A file handle resolved once, for a writer that writes many times (the log): it keeps the
// open file, so that its writes reach the descriptor without the handle table's look-up and
// its reference count. It holds the file as a call in progress does: the descriptor stays
// open until both the handle is closed and the writer has let go of it. Not safe to open or
// close while another thread writes through it; writes of several threads at once are.
class FileWriter {
  public:
    FileWriter() = default;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Resolves hFile, a file handle open for writing (or appending). FALSE with the last
    // error set (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED), and the writer closed, otherwise.
    BOOL Open(HANDLE hFile);
    // Lets go of the file; writes then fail with ERROR_INVALID_HANDLE.
    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }

    // WriteFile to the resolved file, with WriteFile's fault point and results: the whole
    // buffer, in as few write(2)s as the kernel takes (one, for a file). A thread that
    // TerminateThread has ended is not parked here but at its next platform call: its
    // caller lets it park first (ParkIfTerminated) and may count the write meanwhile, as the
    // logger does for CloseLogger, which a thread parked in the middle would keep waiting.
    BOOL Write(const void* lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten) const;

  private:
    std::shared_ptr<Object> file_;
    int fd_ = -1;
};

// The opening of a call of this project's libraries that holds no platform lock of its own
// but must not stop half way (the logger's output, while CloseLogger counts it): a thread that
// TerminateThread has ended parks here, before the call has done anything; while the guard
// lives, a forced end does not take effect (the thread parks at its next platform call).
class LibraryCallGuard {
  public:
    LibraryCallGuard();
    ~LibraryCallGuard();
    LibraryCallGuard(const LibraryCallGuard&) = delete;
    LibraryCallGuard& operator=(const LibraryCallGuard&) = delete;

  private:
    int old_;
};

}  // namespace Platform
