// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The one read of a 32-bit registry setting that the library's modules share. Each caller
// keeps its own answer (the logger requires a REG_DWORD of exactly 4 bytes, the monitor takes
// whatever the query put in its buffer); the key's open, query and close are here only.
#pragma once

#include "dormivo/Ownership.h"
#include "dormivo/Registry.h"
#include "dormivo/Types.h"

namespace Runtime {

// Opens pszKey below hRoot (options 0, access 0), queries pszValue straight into *pdwValue
// with room for 4 bytes, and closes the key. Returns the open's error when the key cannot be
// opened (*pdwValue, *pdwType and *pcbData are then untouched), else the query's; pdwType and
// pcbData, when given, receive the type and length the query reports.
inline LONG QueryRegistryDword(HKEY hRoot, LPCWSTR pszKey, LPCWSTR pszValue, DWORD* pdwValue, DWORD* pdwType = nullptr,
                               DWORD* pcbData = nullptr) {
    Platform::UniqueKey key;
    const LONG opened = RegOpenKeyExW(hRoot, pszKey, 0, 0, key.Put());
    if (opened != ERROR_SUCCESS) return opened;
    DWORD dwType = 0;
    DWORD cbData = sizeof(DWORD);
    const LONG queried =
        RegQueryValueExW(key.Get(), pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(pdwValue), &cbData);
    if (pdwType != nullptr) *pdwType = dwType;
    if (pcbData != nullptr) *pcbData = cbData;
    return queried;
}

}  // namespace Runtime
