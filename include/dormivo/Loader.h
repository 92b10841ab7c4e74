// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Module loader: dlopen, dlsym, dlclose behind module handles.
//
// A bare module name ("nembo_mp4_decoder.dll") is looked up in the device's \Windows
// folder, that is $DORMIVO_ROOT/Windows/<name>; a name with backslashes is a device path.
// Any file that dlopen accepts is a module, whatever its extension.
#pragma once

#include "dormivo/Types.h"

using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// With a null module: the executable's full path in the device's form (backslashes), as
// "\usr\bin\dormivo-host". A path cut to nSize - 1 characters sets ERROR_INSUFFICIENT_BUFFER
// and returns nSize. Returns 0 on failure.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
