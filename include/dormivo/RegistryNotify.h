// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry change notifications, as the device shell offers them.
//
// Every write of the watched value, by this process or another, calls the callback on the
// platform's notification thread with the value's new bytes; a deleted value (or key) is
// reported with no data and size 0. Writing the same bytes again is reported too.
#pragma once

#include "dormivo/Types.h"

struct NOTIFICATIONCONDITION;  // conditions are not supported: pass null

using REGISTRYNOTIFYCALLBACK = void (*)(HREGNOTIFY hNotify, DWORD_PTR dwUserData, const BYTE* pData, const UINT cbData);

HRESULT RegistryNotifyCallback(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                               REGISTRYNOTIFYCALLBACK pfnRegistryNotifyCallback, DWORD_PTR dwUserData,
                               NOTIFICATIONCONDITION* pCondition, HREGNOTIFY* phNotify);
// Returns once no callback for this handle is running or will run (from inside the handle's
// own callback it returns at once; no call follows).
HRESULT RegistryCloseNotification(HREGNOTIFY hNotify);
