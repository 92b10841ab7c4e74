// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device root: the Linux folder that stands for the device's file system and holds its
// registry. $DORMIVO_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/dormivo. Created 0700
// on first use; a new root starts from the default device registry image.
#pragma once

#include <string>

#include "dormivo/Types.h"

// The root folder as a Linux path, without a trailing slash.
std::string GetDeviceRootPath();
// Maps a device path ("\Tellixer\x.log", or a relative "Tellixer\x.log") to its Linux path.
// Returns ERROR_SUCCESS, or ERROR_PATH_NOT_FOUND for a path that would leave the root, or
// ERROR_INVALID_NAME for one that cannot be a file name.
DWORD DevicePathToHostPath(LPCWSTR lpDevicePath, std::string& hostPath);
