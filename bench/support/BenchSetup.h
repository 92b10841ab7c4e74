// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the benchmarks set up around their cases: standard error sent to a file, a setting
// written to the registry.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dormivo/Registry.h"

namespace BenchSupport {

// Standard error goes to the file at path (made anew) while this lives, as under a service
// manager that keeps a program's output: the debugger lines a case writes land there, never
// on the terminal. The real standard error comes back at its end.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (saved_ < 0 || fd < 0) std::abort();
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

  private:
    int saved_ = -1;
};

// A 32-bit value under HKEY_LOCAL_MACHINE, its key made when missing. A benchmark whose
// setting did not take would measure another case, so a failure ends the program.
inline void SetRegistryDword(LPCWSTR path, LPCWSTR name, DWORD value) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, &disposition) != ERROR_SUCCESS) {
        std::abort();
    }
    const LONG set = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) std::abort();
}

}  // namespace BenchSupport
