// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The accessory state as the device publishes it: HKLM\System\State\Hardware "HeadSet" and
// "Bluetooth", written only when they change, so that the library's own notifications and
// reads see what a device would show.
#pragma once

#include "dormivo/Types.h"

namespace Bridge {

inline constexpr DWORD kBluetoothA2dpBit = 4;

// The Bluetooth value with the A2DP bit set or cleared; the other bits are kept.
inline DWORD WithA2dp(DWORD value, bool connected) {
    return connected ? (value | kBluetoothA2dpBit) : (value & ~kBluetoothA2dpBit);
}

// Each returns false (with a line on stderr) when the registry cannot be written.
bool PublishHeadSet(bool connected);
bool PublishA2dp(bool connected);

}  // namespace Bridge
