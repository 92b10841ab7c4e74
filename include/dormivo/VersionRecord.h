// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Embeds a version record in a program: DORMIVO_VERSION_RECORD(1, 0, 2, 15) at namespace
// scope in one source file of the program gives it file version 1.0.2.15. The record lives
// in the ELF section ".dormivo_version", where GetFileVersionInfoW finds it.
#pragma once

#include "dormivo/Version.h"

struct DormivoVersionRecord {
    char Magic[8];  // "DVERSN1\0"
    VS_FIXEDFILEINFO FixedInfo;
};

#define DORMIVO_VERSION_SECTION ".dormivo_version"

#define DORMIVO_VERSION_RECORD(major, minor, build, revision)                                                  \
    extern "C" __attribute__((section(DORMIVO_VERSION_SECTION), used, visibility("default")))                  \
    const DormivoVersionRecord g_DormivoVersionRecord = {                                                      \
        {'D', 'V', 'E', 'R', 'S', 'N', '1', '\0'},                                                             \
        {VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, (static_cast<DWORD>(major) << 16) | static_cast<DWORD>(minor), \
         (static_cast<DWORD>(build) << 16) | static_cast<DWORD>(revision),                                     \
         (static_cast<DWORD>(major) << 16) | static_cast<DWORD>(minor),                                        \
         (static_cast<DWORD>(build) << 16) | static_cast<DWORD>(revision), 0x3F, 0, 0x00040004, 1, 0, 0, 0}}
