// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Reading back what a case wrote to a file, for its reference's bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace BenchSupport {

// The file's bytes from offset to its end.
inline std::string ReadFrom(const std::string& path, off_t offset) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    ::close(fd);
    return bytes;
}

inline off_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace BenchSupport
