// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger's settings in the registry: the device key, the per-program key and the zone
// keys, created with their defaults when missing, and the diagnostics written meanwhile.
#include "dormivo/Debug.h"
#include "dormivo/Kernel.h"
#include "dormivo/Loader.h"
#include "Runtime/RegistryRead.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"

namespace {

// The name shown for the parent key in the first diagnostic of every start-up.
constexpr WCHAR kParentKeySettingName[] = u"TellixParentKey";
constexpr WCHAR kOutputEnable[] = u"OutputEnable";
constexpr WCHAR kSeverity[] = u"Severity";

// "SOFTWARE\ZNK\Tellixer\Zone\<name>" into a buffer of TELLIX_PATH_CHARS; false when it
// does not fit whole.
bool BuildZoneKeyPath(LPCWSTR pszZoneName, WCHAR* pszPath) {
    const std::size_t needed = WStrLen(TELLIX_ZONE_KEY) + 1 + WStrLen(pszZoneName) + 1;
    WStrCopy(pszPath, TELLIX_PATH_CHARS, TELLIX_ZONE_KEY);
    WStrAppend(pszPath, TELLIX_PATH_CHARS, u"\\");
    WStrAppend(pszPath, TELLIX_PATH_CHARS, pszZoneName);
    return needed <= TELLIX_PATH_CHARS;
}

}  // namespace

DWORD GetRegDword(HKEY hRoot, LPCWSTR pszKeyPath, LPCWSTR pszValueName, DWORD* pdwValue) {
    DWORD dwType = 0;
    DWORD cbData = 0;
    const LONG rc = Runtime::QueryRegistryDword(hRoot, pszKeyPath, pszValueName, pdwValue, &dwType, &cbData);
    return (rc == ERROR_SUCCESS && dwType == REG_DWORD && cbData == sizeof(DWORD)) ? 0 : 1;
}

DWORD SetRegDword(HKEY hKey, LPCWSTR pszValueName, DWORD dwValue) {
    const LONG rc = RegSetValueExW(hKey, pszValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                                   sizeof(DWORD));
    return rc == ERROR_SUCCESS ? 0 : 1;
}

void ReadGlobalSetting(LPCWSTR pszKeyPath, GlobalSetting* pSetting) {
    DWORD dwValue = 0;
    if (GetRegDword(HKEY_LOCAL_MACHINE, pszKeyPath, u"OutputType", &dwValue) == 0) {
        pSetting->OutputType = static_cast<WORD>(dwValue & 0xFFFFu);
    }
    if (GetRegDword(HKEY_LOCAL_MACHINE, pszKeyPath, kSeverity, &dwValue) == 0) {
        pSetting->Severity = static_cast<WORD>(dwValue & 0xFFFFu);
    }
    if (GetRegDword(HKEY_LOCAL_MACHINE, pszKeyPath, u"FileMode", &dwValue) == 0) {
        pSetting->FileMode = static_cast<WORD>(dwValue & 0xFFFFu);
    }
    if (GetRegDword(HKEY_LOCAL_MACHINE, pszKeyPath, u"TimeFormat", &dwValue) == 0) {
        pSetting->TimeFormat = static_cast<WORD>(dwValue & 0xFFu);
    }
}

DWORD ReadZoneSetting(LPCWSTR pszZoneName, DWORD* pdwEnable, DWORD* pdwSeverity) {
    WCHAR szPath[TELLIX_PATH_CHARS];
    DWORD dwValue = 0;
    // A path that does not fit names some other key: read nothing from it.
    if (!BuildZoneKeyPath(pszZoneName, szPath) ||
        GetRegDword(HKEY_LOCAL_MACHINE, szPath, kOutputEnable, &dwValue) != 0) {
        const WCHAR* path = szPath;
        LogRegistryDiag(u"Read value from registry key %s\\%s with zone name %s unsuccessfully", path, kOutputEnable,
                        pszZoneName);
        return 1;
    }
    *pdwEnable = dwValue;
    if (GetRegDword(HKEY_LOCAL_MACHINE, szPath, kSeverity, &dwValue) == 0) *pdwSeverity = dwValue;
    return 0;
}

DWORD CreateGlobalSetting() {
    LogRegistryDiag(u"%s = %s", kParentKeySettingName, TELLIX_PARENT_KEY);

    Platform::UniqueKey hParent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TELLIX_PARENT_KEY, 0, 0, hParent.Put()) != ERROR_SUCCESS) {
        LogRegistryDiag(u"Open registry key %s unsuccessfully, Last Error = 0x%08X", TELLIX_PARENT_KEY, GetLastError());
        return 1;
    }
    // A first start makes the key, its values and "Zone" in one write batch and reports them
    // once the batch is committed, so that no line tells of a write that was rolled back.
    Platform::RegistryWriteBatch batch(hParent.Get(), TELLIX_SETTINGS_KEY_NAME);
    Platform::UniqueKey hSettings;
    DWORD dwDisposition = 0;
    if (RegCreateKeyExW(hParent.Get(), TELLIX_SETTINGS_KEY_NAME, 0, nullptr, 0, 0, nullptr, hSettings.Put(),
                        &dwDisposition) != ERROR_SUCCESS) {
        const DWORD dwError = GetLastError();
        batch.Close(false);
        LogRegistryDiag(u"Create registry key %s unsuccessfully, Last Error = 0x%08X", TELLIX_SETTINGS_KEY_NAME,
                        dwError);
        return 1;
    }

    struct Default {
        const WCHAR* Name;
        DWORD Value;
    };
    static constexpr Default kDefaults[] = {{u"OutputType", 1}, {u"Severity", 3}, {u"FileMode", 0}, {u"TimeFormat", 0}};
    constexpr std::size_t kDefaultCount = sizeof kDefaults / sizeof kDefaults[0];
    bool bValueFailed[kDefaultCount] = {};
    DWORD dwValueErrors[kDefaultCount] = {};  // the last error of each failed write
    const bool bNewKey = dwDisposition == REG_CREATED_NEW_KEY;
    if (bNewKey) {
        for (std::size_t i = 0; i < kDefaultCount; ++i) {
            if (SetRegDword(hSettings.Get(), kDefaults[i].Name, kDefaults[i].Value) != 0) {
                bValueFailed[i] = true;
                dwValueErrors[i] = GetLastError();
            }
        }
    }

    // "Zone" is made when missing, also below a settings key that was already there: one made
    // by hand (or by another program that has not got so far yet) would otherwise leave every
    // zone without its key for good. Nothing else of an existing key is touched.
    Platform::UniqueKey hZone;
    DWORD dwZoneDisposition = 0;
    bool bZoneFailed = false;
    DWORD dwZoneError = 0;
    if (RegCreateKeyExW(hSettings.Get(), TELLIX_ZONE_KEY_NAME, 0, nullptr, 0, 0, nullptr, hZone.Put(),
                        &dwZoneDisposition) != ERROR_SUCCESS) {
        bZoneFailed = true;
        dwZoneError = GetLastError();
    }
    const bool bZoneCreated = !bZoneFailed && dwZoneDisposition == REG_CREATED_NEW_KEY;

    // A batch that cannot be committed is rolled back whole: none of its writes was made.
    const LONG lCommit = batch.Close();
    if (lCommit != ERROR_SUCCESS) {
        for (std::size_t i = 0; i < kDefaultCount; ++i) {
            if (!bValueFailed[i]) dwValueErrors[i] = static_cast<DWORD>(lCommit);
            bValueFailed[i] = true;
        }
        if (bZoneCreated) {
            bZoneFailed = true;
            dwZoneError = static_cast<DWORD>(lCommit);
        }
    }

    DWORD result = 0;
    if (bNewKey) {
        for (std::size_t i = 0; i < kDefaultCount; ++i) {
            if (bValueFailed[i]) {
                LogRegistryDiag(u"Set value of %s in registry key %s unsuccessfully, Last Error = 0x%08X",
                                kDefaults[i].Name, TELLIX_SETTINGS_KEY_NAME, dwValueErrors[i]);
                result = 1;
            } else {
                LogRegistryDiag(u"Succeed to set value of %s in registry key %s\r\n", kDefaults[i].Name,
                                TELLIX_SETTINGS_KEY_NAME);
            }
        }
    }
    if (bZoneFailed) {
        LogRegistryDiag(u"Failed to create subkey %s of %s, Last Error = 0x%08X\r\n", TELLIX_ZONE_KEY_NAME,
                        TELLIX_SETTINGS_KEY_NAME, dwZoneError);
        return 1;
    }
    if (bZoneCreated) {
        LogRegistryDiag(u"Succeed to create subkey %s of %s\r\n", TELLIX_ZONE_KEY_NAME, TELLIX_SETTINGS_KEY_NAME);
    }
    return result;
}

namespace {

// A zone key that was there already and has no "OutputEnable" may be one whose value
// another program is writing at this moment (one that makes the key and the value in two
// steps; this library makes both in one batch, so its own keys are never seen half made).
// While a write of another program is under way the key is given time to become whole; a key
// that nobody is writing is simply incomplete (made by hand) and is refused at once.
constexpr DWORD kZoneKeyWaitStepMs = 5;
constexpr DWORD kZoneKeyWaitSteps = 400;  // 2 s at most, while another program writes

void WaitForZoneKeyWhole(HKEY hZone) {
    for (DWORD step = 0; step < kZoneKeyWaitSteps; ++step) {
        // Asked first: a write that commits after the look below began after it.
        const BOOL bWriting = RegIsWriteInProgress();
        DWORD dwType = 0;
        DWORD cbData = 0;
        if (RegQueryValueExW(hZone, kOutputEnable, nullptr, &dwType, nullptr, &cbData) != ERROR_FILE_NOT_FOUND) return;
        if (!bWriting) return;
        Sleep(kZoneKeyWaitStepMs);
    }
}

}  // namespace

DWORD CreateZoneSetting(LPCWSTR pszZoneName) {
    // A name whose key path would not fit is refused before anything is created.
    WCHAR szPath[TELLIX_PATH_CHARS];
    if (!BuildZoneKeyPath(pszZoneName, szPath)) return 1;

    Platform::UniqueKey hZoneRoot;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TELLIX_ZONE_KEY, 0, 0, hZoneRoot.Put()) != ERROR_SUCCESS) {
        LogRegistryDiag(u"Failed to open registry key %s, Last Error = 0x%08X\r\n", TELLIX_ZONE_KEY, GetLastError());
        return 1;
    }
    // A new zone key and its "OutputEnable" are made in one batch: no other program sees the
    // key without its value.
    Platform::RegistryWriteBatch batch(hZoneRoot.Get(), pszZoneName);
    Platform::UniqueKey hZone;
    DWORD dwDisposition = 0;
    if (RegCreateKeyExW(hZoneRoot.Get(), pszZoneName, 0, nullptr, 0, 0, nullptr, hZone.Put(), &dwDisposition) !=
        ERROR_SUCCESS) {
        // Taken before the close, which may change it.
        const DWORD dwError = GetLastError();
        batch.Close(false);
        hZoneRoot.Reset();
        LogRegistryDiag(u"Failed to create subkey %s of %s, Last Error = 0x%08X\r\n", pszZoneName, TELLIX_ZONE_KEY,
                        dwError);
        return 1;
    }
    DWORD result = 0;
    if (dwDisposition == REG_CREATED_NEW_KEY) {
        DWORD dwError = 0;
        if (SetRegDword(hZone.Get(), kOutputEnable, 1) != 0) {
            dwError = GetLastError();
            result = 1;
        }
        // Rolled back, the value was not set either.
        const LONG lCommit = batch.Close();
        if (result == 0 && lCommit != ERROR_SUCCESS) {
            dwError = static_cast<DWORD>(lCommit);
            result = 1;
        }
        if (result != 0) {
            LogRegistryDiag(u"Failed to set value of %s in registry key %s\\%s, Last Error = 0x%08X\r\n",
                            kOutputEnable, TELLIX_ZONE_KEY, pszZoneName, dwError);
        }
    } else {
        batch.Close();
        WaitForZoneKeyWhole(hZone.Get());
    }
    return result;
}

void GetProgramTitle(LPCWSTR pszPath, WCHAR* pszTitle, std::size_t cch) {
    const WCHAR* slash = WStrRChr(pszPath, u'\\');
    const WCHAR* start = slash != nullptr ? slash + 1 : pszPath;
    const WCHAR* dot = WStrRChr(start, u'.');
    const std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - start) : WStrLen(start);
    // length + 1 takes exactly the title (or less, when cch is smaller) and terminates it.
    WStrCopy(pszTitle, length + 1 < cch ? length + 1 : cch, start);
}

BOOL LogRegistryDiagV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    WCHAR szMessage[TELLIX_MESSAGE_CHARS + 1];
    FormatWideV(szMessage, TELLIX_MESSAGE_CHARS + 1, pszFormat, args, count);
    const WCHAR* message = szMessage;

    const DWORD dwThreadId = GetCurrentThreadId();
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const int hour = st.wHour, minute = st.wMinute, second = st.wSecond;

    WCHAR szPath[TELLIX_PATH_CHARS] = {};
    if (GetModuleFileNameW(nullptr, szPath, TELLIX_PATH_CHARS) == 0) {
        NKDbgPrintfW(u"[%02d:%02d:%02d][%u]%s\n", hour, minute, second, dwThreadId, message);
        return TRUE;
    }
    szPath[TELLIX_PATH_CHARS - 1] = 0;
    WCHAR szTitle[TELLIX_PATH_CHARS];
    GetProgramTitle(szPath, szTitle, TELLIX_PATH_CHARS);
    const WCHAR* title = szTitle;
    NKDbgPrintfW(u"[%02d:%02d:%02d][%s.exe][%u]%s\n", hour, minute, second, title, dwThreadId, message);
    return TRUE;
}
