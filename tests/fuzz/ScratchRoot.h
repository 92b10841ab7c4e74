// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A private device root for a fuzz target: a new folder under $TMPDIR (or /tmp), used by this
// process and removed when it exits.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/TestControl.h"

namespace FuzzSupport {

inline std::string& ScratchRootPath() {
    static std::string path;
    return path;
}

inline void RemoveScratchRoot() {
    std::error_code ignored;
    if (!ScratchRootPath().empty()) std::filesystem::remove_all(ScratchRootPath(), ignored);
}

// tag names the folder ("dormivo-fuzz-<tag>-XXXXXX"); aborts when no folder can be made.
inline void UseScratchDeviceRoot(const char* tag) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string templ =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/dormivo-fuzz-" + tag + "-XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back(0);
    if (::mkdtemp(buffer.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ScratchRootPath() = buffer.data();
    std::atexit(RemoveScratchRoot);
    PlatformTest::SetDeviceRoot(ScratchRootPath());
}

}  // namespace FuzzSupport
