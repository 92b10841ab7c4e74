// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry files applied to and read from the device registry (for dormivo-reg and the
// default device image).
#pragma once

#include "Platform/registry/RegFile.h"
#include "dormivo/Registry.h"

// Applies a parsed registry file as one transaction: all of it or nothing. Keys are
// created as needed; deleting a key or value that is not there is no error.
LONG RegApplyFile(const RegFile& file);
// hKey\lpSubKey and everything below it, read in one transaction: a key comes before its
// subkeys, subkeys and values in name order (ignoring ASCII case).
LONG RegExportKey(HKEY hKey, LPCWSTR lpSubKey, RegFile& out);
