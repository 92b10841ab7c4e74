// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The accessory-state watch: the two registry notifications that CDormivo keeps from load to
// unload, and the registry reads behind the unattended decision.
#include <cstring>

#include "Dormivo/DormivoInternal.h"
#include "dormivo/Registry.h"
#include "dormivo/RegistryNotify.h"
#include "Runtime/RegistryRead.h"

namespace {

constexpr WCHAR kHardwareKey[] = u"System\\State\\Hardware";
constexpr WCHAR kDirectShowKey[] = u"Software\\ZNK\\DirectShow";

DWORD FirstDword(const BYTE* pData) {
    DWORD dwValue = 0;
    std::memcpy(&dwValue, pData, sizeof dwValue);
    return dwValue;
}

}  // namespace

// Runs among the library's static initialisers, before the logger exists: logs nothing.
CDormivo::CDormivo() {
    m_hBluetoothNotify = nullptr;
    m_pPowerStateMethod = nullptr;
    m_hrBluetoothNotify = RegistryNotifyCallback(HKEY_LOCAL_MACHINE, kHardwareKey, u"Bluetooth", BluetoothNotifyCallback,
                                                 reinterpret_cast<DWORD_PTR>(this), nullptr, &m_hBluetoothNotify);
    m_hHeadSetNotify = nullptr;
    m_hrHeadSetNotify = RegistryNotifyCallback(HKEY_LOCAL_MACHINE, kHardwareKey, u"HeadSet", HeadSetNotifyCallback,
                                               reinterpret_cast<DWORD_PTR>(this), nullptr, &m_hHeadSetNotify);
}

void BluetoothNotifyCallback(HREGNOTIFY, DWORD_PTR dwUserData, const BYTE* pData, const UINT cbData) {
    if (pData == nullptr || cbData < sizeof(DWORD)) return;
    CDormivo* pDormivo = reinterpret_cast<CDormivo*>(dwUserData);
    const DWORD dwBluetooth = FirstDword(pData);
    if ((dwBluetooth & BTSF_A2DP_CONNECTED) != 0) {
        if (pDormivo->m_dwA2DPState.load() == 0) {
            DORMIVO_LOG(u"[Dormivo] A2DP Connected\n");
            pDormivo->m_dwA2DPState.store(BTSF_A2DP_CONNECTED);
        }
    } else {
        if (pDormivo->m_dwA2DPState.load() == BTSF_A2DP_CONNECTED) {
            DORMIVO_LOG(u"[Dormivo] A2DP DisConnected\n");
            pDormivo->m_dwA2DPState.store(0);
        }
    }
}

void HeadSetNotifyCallback(HREGNOTIFY, DWORD_PTR, const BYTE* pData, const UINT cbData) {
    if (pData == nullptr || cbData < sizeof(DWORD)) return;
    if (FirstDword(pData) == 1) {
        DORMIVO_LOG(u"[Dormivo] HEADSET Connected\n");
    } else {
        DORMIVO_LOG(u"[Dormivo] HEADSET DisConnected\n");
    }
}

BOOL ReadRegistryDword(HKEY hRoot, LPCWSTR pszKey, LPCWSTR pszValue, DWORD* pdwValue) {
    return Runtime::QueryRegistryDword(hRoot, pszKey, pszValue, pdwValue) == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL CBasePowerStateMethod::IsHeadSetConnected() {
    DWORD dwHeadSet = 0;
    // A failed read counts as 0, whatever a refused query may have left in the buffer.
    if (ReadRegistryDword(HKEY_LOCAL_MACHINE, kHardwareKey, u"HeadSet", &dwHeadSet) == FALSE) dwHeadSet = 0;
    if (dwHeadSet == 1) {
        DORMIVO_LOG(u"CBasePowerStateMethod::HeadSet_CONNECTED\n");
        return TRUE;
    }
    DORMIVO_LOG(u"CBasePowerStateMethod::HeadSet_DISCONNECTED\n");
    return FALSE;
}

BOOL CBasePowerStateMethod::IsA2DPConnected() {
    DWORD dwBluetooth = 0;
    if (ReadRegistryDword(HKEY_LOCAL_MACHINE, kHardwareKey, u"Bluetooth", &dwBluetooth) == FALSE) dwBluetooth = 0;
    if ((dwBluetooth & BTSF_A2DP_CONNECTED) != 0) {
        DORMIVO_LOG(u"CBasePowerStateMethod::BTSF_A2DP_CONNECTED\n");
        return TRUE;
    }
    DORMIVO_LOG(u"CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n");
    return FALSE;
}

BOOL IsUnattendedNotPauseEnabled() {
    // Any type of at most 4 bytes is read into the zeroed buffer and compared with 1.
    DWORD dwEnable = 0;
    const BOOL bRead = ReadRegistryDword(HKEY_LOCAL_MACHINE, kDirectShowKey, u"EnableUnattendedNotPause", &dwEnable);
    return (bRead == TRUE && dwEnable == 1) ? TRUE : FALSE;
}
