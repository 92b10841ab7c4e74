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

// The length of the UTF-8 sequence that starts text[at], or 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    std::size_t n = 0;
    unsigned min = 0;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF)
        n = 2, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF)
        n = 3, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF4)
        n = 4, min = 0x10000;
    else
        return 0;
    if (at + n > text.size()) return 0;
    unsigned code = b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xC0) != 0x80) return 0;
        code = (code << 6) | (c & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
    if (code < 0xA0) return 0;
    return n;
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
