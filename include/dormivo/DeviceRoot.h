// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device root: the Linux folder that stands for the device's file system and holds its
// registry. $DORMIVO_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/dormivo; with none of
// them set (to an absolute path) there is no root. Created 0700 on first use; a new root starts
// from the default device registry image. A root, registry or log folder that another user
// owns, or that group or others may write to, is refused (said once on the debug output).
#pragma once

#include <string>

#include "dormivo/Types.h"

// The root folder as a Linux path, without a trailing slash; "" when there is none or it is
// refused.
std::string GetDeviceRootPath();
// Why there is no usable root ("" when there is one): which setting to give, or what is
// wrong with the root.
std::string GetDeviceRootRefusal();
// Maps a device path ("\Tellixer\x.log", or a relative "Tellixer\x.log") to its Linux path.
// Returns ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND for a path that would leave the root, or
// ERROR_INVALID_NAME for one that cannot be a file name, or ERROR_ACCESS_DENIED when there is
// no usable root.
DWORD DevicePathToHostPath(LPCWSTR lpDevicePath, std::string& hostPath);
