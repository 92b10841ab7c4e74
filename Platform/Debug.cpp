// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Debugger output: one UTF-8 line per call on stderr, written with a single write(2) so that
// lines of several threads or processes never mix. Tests can capture the lines instead.
#include "dormivo/Debug.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Internal.h"
#include "Platform/Journal.h"
#include "Platform/Project.h"
#include "Platform/TestControl.h"
#include "Runtime/WideString.h"

namespace {

struct DebugState {
    std::mutex Mutex;
    bool Capturing = false;
    bool AlsoStderr = false;
    std::vector<std::u16string> Lines;
    Platform::DebugObserver Observer = nullptr;
    void* ObserverContext = nullptr;
    Platform::DebugObserver Sink = nullptr;
    void* SinkContext = nullptr;
    // No capture, observer or sink: a line goes straight to stderr. Changed under Mutex.
    std::atomic<bool> Plain{true};

    // Something here takes the lines in UTF-16. Read under Mutex.
    bool TakesLines() const { return Capturing || Observer != nullptr || Sink != nullptr; }
    void NoteChange() { Plain.store(!TakesLines(), std::memory_order_release); }
};

DebugState& State() {
    static DebugState* state = new DebugState;  // lives to the end of the process
    return *state;
}

// A line cut at the buffer's end gets back the line end that the full text ended with, so
// the next line still starts on a line of its own.
std::size_t RestoreLineEnd(WCHAR* line, std::size_t len, std::size_t cap, bool endsCrLf, bool endsLf) {
    if (!endsLf || cap < 3) return len;
    if (endsCrLf && len >= 2 && line[len - 2] == u'\r' && line[len - 1] == u'\n') return len;
    if (!endsCrLf && len >= 1 && line[len - 1] == u'\n') return len;
    const std::size_t tail = endsCrLf ? 2 : 1;
    std::size_t keep = len + tail <= cap - 1 ? len : cap - 1 - tail;
    // Never leave half of a surrogate pair in front of the line end.
    if (keep > 0 && IsHighSurrogate(line[keep - 1])) --keep;
    if (endsCrLf) line[keep++] = u'\r';
    line[keep++] = u'\n';
    line[keep] = 0;
    return keep;
}

void WriteAll(const char* data, std::size_t size) {
    // One call carries the line; only a short write (a full pipe) needs a second.
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failure of the debugger output itself
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Where a line goes that nothing here takes (or that a capture also gives to stderr): under
// systemd it becomes a journal entry, and one the journal refuses is not lost. Called with
// the state locked: lines of this process reach their output in capture order.
void WriteOut(const char* utf8, std::size_t bytes) {
    if (Platform::JournalWanted() && Platform::SendToJournal(std::string_view(utf8, bytes))) return;
    WriteAll(utf8, bytes);
}

// Nothing to share the line with: one write(2) of at most PIPE_BUF bytes keeps it whole
// beside other threads' (on a pipe, a terminal or a file alike), so only a longer one, or one
// for the journal, takes the lock.
bool GoesStraightOut(std::size_t bytes) {
    return State().Plain.load(std::memory_order_acquire) && bytes <= PIPE_BUF && !Platform::JournalWanted();
}

void EmitLine(const WCHAR* line, std::size_t len) {
    char utf8[DEBUG_LINE_CHARS * 3 + 1];
    const std::size_t bytes = Utf16ToUtf8(line, len, utf8, sizeof utf8);
    if (GoesStraightOut(bytes)) {
        const Platform::CancelGuard guard;
        WriteAll(utf8, bytes);
        return;
    }
    DebugState& s = State();
    // Held across the write as well: lines of this process reach stderr in capture order.
    Platform::GuardedLock lock(s.Mutex);
    if (s.Observer != nullptr) s.Observer(s.ObserverContext, line, len);
    if (s.Sink != nullptr) s.Sink(s.SinkContext, line, len);
    if (s.Capturing) {
        try {
            s.Lines.emplace_back(line, len);
        } catch (...) {
            // A line the capture cannot keep still goes to stderr.
            WriteAll(utf8, bytes);
            return;
        }
        if (!s.AlsoStderr) return;
    }
    if (s.Sink != nullptr) return;
    WriteOut(utf8, bytes);
}

bool EndsWith(std::u16string_view text, std::u16string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

void NKDbgPrintfV(LPCWSTR lpszFmt, const FormatArg* args, std::size_t count) {
    if (lpszFmt == nullptr) return;
    WCHAR line[DEBUG_LINE_CHARS];
    bool truncated = false;
    std::size_t len = FormatWideV(line, DEBUG_LINE_CHARS, lpszFmt, args, count, &truncated);
    if (truncated) {
        const std::u16string_view format(lpszFmt);
        len = RestoreLineEnd(line, len, DEBUG_LINE_CHARS, EndsWith(format, u"\r\n"), EndsWith(format, u"\n"));
    }
    EmitLine(line, len);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    std::size_t len = 0;
    while (len + 1 < DEBUG_LINE_CHARS && lpOutputString[len] != 0) ++len;
    OutputDebugLine(lpOutputString, lpOutputString[len] != 0 ? WStrLen(lpOutputString) : len);
}

void OutputDebugLine(LPCWSTR text, std::size_t cch) {
    if (text == nullptr) return;
    if (cch < DEBUG_LINE_CHARS) {
        EmitLine(text, cch);
        return;
    }
    WCHAR line[DEBUG_LINE_CHARS];
    std::size_t len = DEBUG_LINE_CHARS - 1;
    for (std::size_t i = 0; i < len; ++i) line[i] = text[i];
    line[len] = 0;
    const std::u16string_view whole(text, cch);
    len = RestoreLineEnd(line, len, DEBUG_LINE_CHARS, EndsWith(whole, u"\r\n"), EndsWith(whole, u"\n"));
    EmitLine(line, len);
}

namespace Platform {

bool OutputDebugUtf8Line(const char* line, std::size_t bytes) {
    if (line == nullptr) return false;
    // The caller's LibraryCallGuard holds a forced end off over the write.
    if (GoesStraightOut(bytes)) {
        WriteAll(line, bytes);
        return true;
    }
    // A long line, or one for the journal: as EmitLine writes it, under the lock.
    DebugState& s = State();
    GuardedLock lock(s.Mutex);
    if (s.TakesLines()) return false;
    WriteOut(line, bytes);
    return true;
}

void SetDebugObserver(DebugObserver observer, void* context) {
    DebugState& s = State();
    GuardedLock lock(s.Mutex);
    s.Observer = observer;
    s.ObserverContext = context;
    s.NoteChange();
}

void SetDebugSink(DebugObserver sink, void* context) {
    DebugState& s = State();
    GuardedLock lock(s.Mutex);
    s.Sink = sink;
    s.SinkContext = context;
    s.NoteChange();
}

void ResetDebugOutput() {
    DebugState& s = State();
    GuardedLock lock(s.Mutex);
    s.Capturing = false;
    s.AlsoStderr = false;
    s.Lines.clear();
    s.Observer = nullptr;
    s.ObserverContext = nullptr;
    s.Sink = nullptr;
    s.SinkContext = nullptr;
    s.NoteChange();
    ResetJournal();
}

}  // namespace Platform

namespace PlatformTest {

void CaptureDebugOutput(bool alsoStderr) {
    DebugState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Capturing = true;
    s.AlsoStderr = alsoStderr;
    s.NoteChange();
}

void StopDebugCapture() {
    DebugState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    s.Capturing = false;
    s.AlsoStderr = false;
    s.NoteChange();
}

std::vector<std::u16string> TakeDebugLines() {
    DebugState& s = State();
    Platform::GuardedLock lock(s.Mutex);
    std::vector<std::u16string> out;
    out.swap(s.Lines);
    return out;
}

}  // namespace PlatformTest
