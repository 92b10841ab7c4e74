// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Accessories.h"

#include "dormivo/Registry.h"
#include "tools/common/Output.h"

namespace Bridge {

namespace {

constexpr WCHAR kHardware[] = u"System\\State\\Hardware";

// Sets the value to what update makes of it (0 when it is missing or not a number); writes
// nothing when that is what it already holds.
template <class Update>
bool Publish(LPCWSTR name, const char* printable, Update update) {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHardware, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        Host::PrintError("cannot open HKLM\\System\\State\\Hardware (error %d): %s not published", static_cast<int>(r),
                         printable);
        return false;
    }
    DWORD current = 0, type = 0, size = sizeof current;
    const bool had =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&current), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof current;
    if (!had) current = 0;
    const DWORD wanted = update(current);
    bool ok = true;
    if (!had || wanted != current) {
        r = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted), sizeof wanted);
        if (r != ERROR_SUCCESS) {
            Host::PrintError("cannot write %s (error %d)", printable, static_cast<int>(r));
            ok = false;
        } else {
            Host::PrintLine("%s %u", printable, wanted);
        }
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace

bool PublishHeadSet(bool connected) {
    return Publish(u"HeadSet", "HeadSet", [connected](DWORD) -> DWORD { return connected ? 1u : 0u; });
}

bool PublishA2dp(bool connected) {
    return Publish(u"Bluetooth", "Bluetooth", [connected](DWORD v) { return WithA2dp(v, connected); });
}

}  // namespace Bridge
