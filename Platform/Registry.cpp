// The registry calls: argument checks, key handles and fault injection in front of the
// store. Every failure is also the thread's last error, which callers show.
#include "Platform/Registry.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Platform/Internal.h"
#include "Platform/Kernel.h"
#include "Platform/RegistryFile.h"
#include "Platform/RegistryStore.h"

namespace {

using Platform::RegistryStore::KeyInfo;

struct KeyObject : Platform::Object {
    static constexpr Type kType = Type::Key;
    explicit KeyObject(KeyInfo info) : Object(kType), Info(std::move(info)) {}
    const KeyInfo Info;
};

LONG Result(DWORD e) {
    if (e != ERROR_SUCCESS) SetLastError(e);
    return static_cast<LONG>(e);
}

bool Faulted(const char* call, LONG& result) {
    DWORD e = 0;
    if (!Platform::CheckFault(call, &e)) return false;
    result = static_cast<LONG>(e);
    return true;
}

DWORD Resolve(HKEY h, KeyInfo& out) {
    if (h == HKEY_LOCAL_MACHINE) {
        out = Platform::RegistryStore::RootKey();
        return ERROR_SUCCESS;
    }
    const auto key = Platform::Lookup<KeyObject>(reinterpret_cast<HANDLE>(h));
    if (!key) return ERROR_INVALID_HANDLE;
    out = key->Info;
    return ERROR_SUCCESS;
}

std::u16string_view View(LPCWSTR s) { return s != nullptr ? std::u16string_view(s) : std::u16string_view(); }

HKEY NewHandle(KeyInfo info) {
    return reinterpret_cast<HKEY>(Platform::InsertHandle(std::make_shared<KeyObject>(std::move(info))));
}

// Copies a name into a caller's buffer of *cch characters (terminator included); on
// success *cch is the length without terminator.
DWORD CopyName(const std::u16string& name, LPWSTR buffer, DWORD* cch) {
    if (buffer == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
    if (name.size() + 1 > *cch) {
        *cch = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/, HKEY* phkResult) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegOpenKeyExW", r)) return r;
    if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    KeyInfo base, key;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::OpenKey(base, View(lpSubKey), key);
    if (e == ERROR_SUCCESS) *phkResult = NewHandle(std::move(key));
    return Result(e);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM /*samDesired*/, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, HKEY* phkResult,
                     DWORD* lpdwDisposition) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegCreateKeyExW", r)) return r;
    if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    KeyInfo base, key;
    DWORD disposition = 0;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::CreateKey(base, View(lpSubKey), key, disposition);
    if (e == ERROR_SUCCESS) {
        *phkResult = NewHandle(std::move(key));
        if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    }
    return Result(e);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* /*lpReserved*/, DWORD* lpType, BYTE* lpData,
                      DWORD* lpcbData) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegQueryValueExW", r)) return r;
    if (lpData != nullptr && lpcbData == nullptr) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::QueryValue(key, View(lpValueName), lpType, lpData, lpcbData);
    return Result(e);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegSetValueExW", r)) return r;
    if (lpData == nullptr && cbData != 0) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::SetValue(key, View(lpValueName), dwType, lpData, cbData);
    return Result(e);
}

LONG RegCloseKey(HKEY hKey) {
    Platform::CancelGuard guard{Platform::CancelGuard::KeepPending{}};  // a release: never a landing place
    LONG r = 0;
    if (Faulted("RegCloseKey", r)) return r;
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;  // predefined: never really open
    return Result(Platform::Remove<KeyObject>(reinterpret_cast<HANDLE>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegDeleteValueW", r)) return r;
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::DeleteValue(key, View(lpValueName));
    return Result(e);
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegDeleteKeyW", r)) return r;
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::DeleteKey(key, View(lpSubKey));
    return Result(e);
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* /*lpReserved*/,
                   LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegEnumKeyExW", r)) return r;
    if (lpName == nullptr || lpcchName == nullptr) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    std::u16string name;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::EnumKey(key, dwIndex, name);
    if (e == ERROR_SUCCESS) e = CopyName(name, lpName, lpcchName);
    if (e == ERROR_SUCCESS) {
        // Keys have no class and no recorded write time here.
        if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        if (lpcchClass != nullptr) *lpcchClass = 0;
        if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    }
    return Result(e);
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* /*lpReserved*/,
                   DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegEnumValueW", r)) return r;
    if (lpValueName == nullptr || lpcchValueName == nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return Result(ERROR_INVALID_PARAMETER);
    }
    KeyInfo key;
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::EnumValue(key, dwIndex, name, type, data);
    if (e != ERROR_SUCCESS) return Result(e);
    if (lpData != nullptr && data.size() > *lpcbData) {
        *lpcbData = static_cast<DWORD>(data.size());
        return Result(ERROR_MORE_DATA);
    }
    if ((e = CopyName(name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return Result(e);
    if (lpType != nullptr) *lpType = type;
    if (lpData != nullptr && !data.empty()) std::memcpy(lpData, data.data(), data.size());
    if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(data.size());
    return ERROR_SUCCESS;
}

LONG RegApplyFile(const RegFile& file) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegApplyFile", r)) return r;
    return Result(Platform::RegistryStore::ApplyFile(file));
}

LONG RegExportKey(HKEY hKey, LPCWSTR lpSubKey, RegFile& out) {
    Platform::CancelGuard guard;
    LONG r = 0;
    if (Faulted("RegExportKey", r)) return r;
    KeyInfo base, key;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::OpenKey(base, View(lpSubKey), key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::ExportTree(key, out);
    return Result(e);
}

namespace Platform {

DWORD RegistryKeyPathFold(HKEY hKey, std::string& fold) {
    KeyInfo key;
    const DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) fold = key.PathFold;
    return e;
}

}  // namespace Platform
