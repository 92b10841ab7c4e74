// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/Output.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "dormivo/Window.h"
#include "tools/common/ToolSupport.h"

namespace Host {

namespace {

std::mutex g_outputLock;
std::atomic<bool> g_outputFailed{false};
std::atomic<DWORD> g_mainThread{0};
const char* g_programName = "dormivo-host";

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void WriteError(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nowhere left to tell
        done += static_cast<std::size_t>(n);
    }
}

void WriteWhole(int fd, std::string line) {
    line += '\n';
    // The monitor thread prints from inside the host's callback, where a forced end of the
    // thread may land; it must never land inside write() with the lock held.
    int oldState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    {
        std::lock_guard<std::mutex> lock(g_outputLock);
        std::string error;
        if (fd != STDOUT_FILENO) {
            WriteError(line);
        } else if (!g_outputFailed && !ToolSupport::WriteStandardOutput(line, error)) {
            // Told once; the lines after it (the stop's own among them) go nowhere.
            g_outputFailed = true;
            WriteError(std::string(g_programName) + ": " + error + ": stopping\n");
            if (const DWORD main = g_mainThread.load(); main != 0) PostThreadMessageW(main, WM_QUIT, 0, 0);
        }
    }
    pthread_setcancelstate(oldState, nullptr);
}

}  // namespace

void StopOnOutputFailure(DWORD mainThreadId) { g_mainThread = mainThreadId; }

bool OutputFailed() { return g_outputFailed; }

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

namespace {
std::atomic<bool> g_showLines{true};
}  // namespace

void ShowLines(bool on) { g_showLines = on; }

void PrintLine(const char* format, ...) {
    if (!g_showLines) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    WriteWhole(STDOUT_FILENO, std::move(text));
}

void SetProgramName(const char* name) { g_programName = name; }

void PrintError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = std::string(g_programName) + ": " + FormatV(format, args);
    va_end(args);
    WriteWhole(STDERR_FILENO, std::move(text));
}

}  // namespace Host
