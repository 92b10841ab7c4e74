// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/ToolSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Runtime/WideString.h"
#include "dormivo/ErrorText.h"
#include "dormivo/Ownership.h"

namespace ToolSupport {
namespace {

std::atomic<bool> g_stdoutClosedAtStart{false};

bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// The length of the UTF-8 sequence that starts text[at], or 0 when it is not one or is a C1
// control (U+0080..U+009F), which is escaped like the C0 ones.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    std::uint32_t code = 0;
    const std::size_t n = Utf8SequenceAt(text, at, &code);
    return n > 1 && code < 0xA0 ? 0 : n;
}

}  // namespace

void ReopenClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (!IsClosed(fd)) continue;
        if (fd == STDOUT_FILENO) g_stdoutClosedAtStart = true;
        // The lowest free descriptor is fd itself: 0..fd-1 are open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            const Platform::UniqueFd extra(opened);
            ::dup2(opened, fd);
        }
    }
}

bool WriteStandardOutput(std::string_view bytes, std::string& error) {
    if (g_stdoutClosedAtStart) {
        error = "cannot write to standard output: it is closed";
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write to standard output: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Shown(std::string_view text, std::size_t maxChars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (chars == maxChars) {
            out += "...";
            break;
        }
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t n = b >= 0x20 && b != 0x7F ? Utf8Length(text, i) : 0;
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                }
            }
            ++i;
        }
        ++chars;
    }
    return out;
}

std::string SystemErrorText(unsigned long code) {
    WCHAR text[256] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code), 0, text, 256, nullptr) == 0) {
        return "an error the system has no text for (" + std::to_string(code) + ")";
    }
    std::string narrow = WideToUtf8(text);
    while (!narrow.empty() &&
           (narrow.back() == '\n' || narrow.back() == '\r' || narrow.back() == ' ' || narrow.back() == '.')) {
        narrow.pop_back();
    }
    return narrow;
}

const char* ProjectVersion() { return DORMIVO_PROJECT_VERSION; }

}  // namespace ToolSupport
