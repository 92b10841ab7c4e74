// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry calls: argument checks, key handles and fault injection in front of the
// store. Every failure is also the thread's last error, which callers show.
#include "dormivo/Registry.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Platform/registry/RegistryFile.h"
#include "Platform/registry/RegistryStore.h"
#include "dormivo/Kernel.h"

namespace {

using Platform::RegistryStore::KeyInfo;

// Key handles live in a table of their own: slots are reused, and each slot's tag changes
// when its handle is closed, so a closed handle does not name a later key (until its slot
// has been reused 65,535 times). An open, a query and a close therefore allocate nothing once
// the slots exist (the general handle table allocates per entry). A handle's value is a
// 32-bit word on every target, as on the device: the tag in bits 16-31, the slot number
// (from 1) in bits 4-15, and 0x3 in the low four bits, which neither the general handles
// (multiples of 4) nor HKEY_LOCAL_MACHINE have. So at most kMaxKeySlots keys are open at once.
constexpr std::uint32_t kMaxKeySlots = 0xFFF;
constexpr std::uint32_t kMaxTag = 0xFFFF;
constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

struct KeySlot {
    KeyInfo Info;
    std::uint32_t Tag = 1;
    bool Open = false;
};

struct KeyTable {
    std::mutex Mutex;
    std::deque<KeySlot> Slots;  // never shrinks; elements stay where they are
    std::vector<std::uint32_t> Free;
    std::size_t OpenCount = 0;
};

KeyTable& Keys() {
    static KeyTable* table = new KeyTable;  // lives to the end of the process
    return *table;
}

HKEY Encode(std::uint32_t index, std::uint32_t tag) {
    const std::uint32_t value = (tag << 16) | ((index + 1) << 4) | 0x3;
    return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(value));
}

// The open slot that h names, or null (the table's lock held).
KeySlot* Find(KeyTable& t, HKEY h, std::uint32_t* indexOut = nullptr) {
    const auto v = reinterpret_cast<std::uintptr_t>(h);
    if (v > 0xFFFFFFFFu || (v & 0xF) != 0x3) return nullptr;
    const std::size_t index = (v >> 4) & kMaxKeySlots;
    if (index == 0 || index > t.Slots.size()) return nullptr;
    KeySlot& slot = t.Slots[index - 1];
    if (!slot.Open || slot.Tag != static_cast<std::uint32_t>(v >> 16)) return nullptr;
    if (indexOut != nullptr) *indexOut = static_cast<std::uint32_t>(index - 1);
    return &slot;
}

// A slot for a key being opened; its Info is the opener's until Publish or Abandon. kNoSlot
// when kMaxKeySlots keys are open.
std::uint32_t Reserve() {
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    if (t.Free.empty()) {
        if (t.Slots.size() >= kMaxKeySlots) return kNoSlot;
        t.Slots.emplace_back();
        return static_cast<std::uint32_t>(t.Slots.size() - 1);
    }
    const std::uint32_t index = t.Free.back();
    t.Free.pop_back();
    return index;
}

KeyInfo& SlotInfo(std::uint32_t index) {
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    return t.Slots[index].Info;
}

HKEY Publish(std::uint32_t index) {
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    KeySlot& slot = t.Slots[index];
    slot.Open = true;
    ++t.OpenCount;
    return Encode(index, slot.Tag);
}

void Abandon(std::uint32_t index) {
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    t.Free.push_back(index);
}

bool CloseKeyHandle(HKEY h) {
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    std::uint32_t index = 0;
    KeySlot* slot = Find(t, h, &index);
    if (slot == nullptr) return false;
    slot->Open = false;
    slot->Tag = slot->Tag >= kMaxTag ? 1 : slot->Tag + 1;
    --t.OpenCount;
    t.Free.push_back(index);
    return true;
}

LONG Result(DWORD e) {
    if (e != ERROR_SUCCESS) SetLastError(e);
    return static_cast<LONG>(e);
}

DWORD Resolve(HKEY h, KeyInfo& out) {
    if (h == HKEY_LOCAL_MACHINE) {
        out.Id = Platform::RegistryStore::RootKey().Id;
        out.PathFold.clear();
        out.Generation = 0;
        return ERROR_SUCCESS;
    }
    KeyTable& t = Keys();
    Platform::GuardedLock lock(t.Mutex);
    const KeySlot* slot = Find(t, h);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    out.Id = slot->Info.Id;
    out.PathFold.assign(slot->Info.PathFold);  // into out's room: no allocation once it has grown
    out.Generation = slot->Info.Generation;
    return ERROR_SUCCESS;
}

std::u16string_view View(LPCWSTR s) { return s != nullptr ? std::u16string_view(s) : std::u16string_view(); }

// Opens or creates a key into a new handle.
template <typename Make>
DWORD NewHandle(HKEY* phkResult, Make make) {
    const std::uint32_t index = Reserve();
    if (index == kNoSlot) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD e = make(SlotInfo(index));
    if (e != ERROR_SUCCESS) {
        Abandon(index);
        return e;
    }
    *phkResult = Publish(index);
    return ERROR_SUCCESS;
}

// A name into a caller's buffer of *cch characters (terminator included): on success *cch
// is the length without terminator; a name that does not fit leaves buffer and count as
// they were (the caller learns no length: names have their own limits).
bool CopyName(const std::u16string& name, LPWSTR buffer, DWORD* cch) {
    if (name.size() >= *cch) return false;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return true;
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The bytes a set stores: text counted without its terminator gets one, as readers expect
// terminated text (a caller that counted only the characters). The bytes after the counted
// ones are never read: they need not be the caller's. Other data, and text of odd size, are
// stored as given. A terminated copy, when one is made, lives as long as this object.
class StoredData {
  public:
    StoredData(DWORD type, const BYTE* data, DWORD cbData) : Data(data), Size(cbData) {
        if (data == nullptr || !IsTextType(type) || cbData < 2 || cbData % 2 != 0 || cbData > 0xFFFFFFFDu) return;
        if (data[cbData - 2] == 0 && data[cbData - 1] == 0) return;
        room_.assign(data, data + cbData);
        room_.insert(room_.end(), {0, 0});
        Data = room_.data();
        Size = cbData + 2;
    }
    StoredData(const StoredData&) = delete;
    StoredData& operator=(const StoredData&) = delete;

    const BYTE* Data;
    DWORD Size;

  private:
    std::vector<BYTE> room_;
};

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/, HKEY* phkResult) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegOpenKeyExW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
    thread_local KeyInfo base;  // its room is reused
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) {
        e = NewHandle(phkResult,
                      [&](KeyInfo& key) { return Platform::RegistryStore::OpenKey(base, View(lpSubKey), key); });
    }
    return Result(e);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM /*samDesired*/, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, HKEY* phkResult,
                     DWORD* lpdwDisposition) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegCreateKeyExW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (phkResult == nullptr) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo base;
    DWORD disposition = 0;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) {
        e = NewHandle(phkResult, [&](KeyInfo& key) {
            return Platform::RegistryStore::CreateKey(base, View(lpSubKey), key, disposition);
        });
    }
    if (e == ERROR_SUCCESS && lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return Result(e);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegQueryValueExW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return Result(ERROR_INVALID_PARAMETER);
    thread_local KeyInfo key;  // its room is reused
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::QueryValue(key, View(lpValueName), lpType, lpData, lpcbData);
    return Result(e);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegSetValueExW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (lpData == nullptr && cbData != 0) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) {
        const StoredData stored(dwType, lpData, cbData);
        e = Platform::RegistryStore::SetValue(key, View(lpValueName), dwType, stored.Data, stored.Size);
    }
    return Result(e);
}

LONG RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, const void* lpData, DWORD cbData) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegSetKeyValueW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (lpData == nullptr && cbData != 0) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo base;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) {
        const auto* data = static_cast<const BYTE*>(lpData);
        const StoredData stored(dwType, data, cbData);
        e = Platform::RegistryStore::SetKeyValue(base, View(lpSubKey), View(lpValueName), dwType, stored.Data,
                                                 stored.Size);
    }
    return Result(e);
}

LONG RegCloseKey(HKEY hKey) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegCloseKey,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;  // predefined: never really open
    return Result(CloseKeyHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegDeleteValueW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::DeleteValue(key, View(lpValueName));
    return Result(e);
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegDeleteKeyW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    // A missing name is a mistake, never the key itself (an empty name is: "" deletes hKey).
    if (lpSubKey == nullptr) return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::DeleteKey(key, View(lpSubKey));
    return Result(e);
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                   DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegEnumKeyExW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return Result(ERROR_INVALID_PARAMETER);
    KeyInfo key;
    std::u16string name;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::EnumKey(key, dwIndex, name);
    if (e == ERROR_SUCCESS && !CopyName(name, lpName, lpcchName)) e = ERROR_MORE_DATA;
    if (e == ERROR_SUCCESS) {
        // Keys have no class and no recorded write time here.
        if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
        if (lpcchClass != nullptr) *lpcchClass = 0;
        if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    }
    return Result(e);
}

// A name or data that does not fit answers ERROR_MORE_DATA with every other answer given:
// the type, the data size needed, and the name and its length when the name fits (a name
// that does not fit leaves buffer and count alone). Data is written only when both fit.
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                   DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegEnumValueW);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return Result(ERROR_INVALID_PARAMETER);
    }
    KeyInfo key;
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::EnumValue(key, dwIndex, name, type, data);
    if (e != ERROR_SUCCESS) return Result(e);
    const auto size = static_cast<DWORD>(data.size());
    const bool dataFits = lpData == nullptr || size <= *lpcbData;
    const bool nameFits = CopyName(name, lpValueName, lpcchValueName);
    if (lpType != nullptr) *lpType = type;
    if (nameFits && dataFits && lpData != nullptr && size > 0) std::memcpy(lpData, data.data(), size);
    if (lpcbData != nullptr) *lpcbData = size;
    return nameFits && dataFits ? ERROR_SUCCESS : Result(ERROR_MORE_DATA);
}

LONG RegApplyFile(const RegFile& file) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegApplyFile);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    return Result(Platform::RegistryStore::ApplyFile(file));
}

LONG RegExportKey(HKEY hKey, LPCWSTR lpSubKey, RegFile& out) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegExportKey);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    KeyInfo base, key;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::OpenKey(base, View(lpSubKey), key);
    if (e == ERROR_SUCCESS) e = Platform::RegistryStore::ExportTree(key, out);
    return Result(e);
}

LONG RegBeginWriteBatch() {
    Platform::EntryGuard guard(Platform::FaultPoint::RegBeginWriteBatch, Platform::EntryGuard::Cancel::Untouched);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    return Result(Platform::RegistryStore::BeginBatch());
}

LONG RegBeginWriteBatchForNewKey(HKEY hKey, LPCWSTR lpSubKey) {
    Platform::EntryGuard guard(Platform::FaultPoint::RegBeginWriteBatchForNewKey,
                               Platform::EntryGuard::Cancel::Untouched);
    if (guard.Faulted()) return static_cast<LONG>(guard.Error());
    KeyInfo base, key;
    DWORD e = Resolve(hKey, base);
    if (e == ERROR_SUCCESS) {
        e = Platform::RegistryStore::OpenKey(base, View(lpSubKey), key);
        if (e == ERROR_SUCCESS) return static_cast<LONG>(ERROR_ALREADY_EXISTS);
        if (e == ERROR_FILE_NOT_FOUND) e = Platform::RegistryStore::BeginBatch();
    }
    return Result(e);
}

BOOL RegIsWriteInProgress() {
    Platform::EntryGuard guard(Platform::FaultPoint::RegIsWriteInProgress);
    if (guard.Faulted()) return FALSE;
    return Platform::RegistryStore::WriteUnderWayElsewhere() ? TRUE : FALSE;
}

LONG RegEndWriteBatch(BOOL bCommit) {
    // Cancellation is off until the batch has closed; a pending forced end lands at the
    // thread's next call.
    Platform::EntryGuard guard(Platform::FaultPoint::RegEndWriteBatch, Platform::EntryGuard::Cancel::Untouched);
    if (guard.Faulted()) {
        Platform::RegistryStore::EndBatch(false);  // the batch still closes: it must not keep the registry
        return static_cast<LONG>(guard.Error());
    }
    return Result(Platform::RegistryStore::EndBatch(bCommit != FALSE));
}

namespace Platform {

std::size_t KeyHandleCount() {
    KeyTable& t = Keys();
    GuardedLock lock(t.Mutex);
    return t.OpenCount;
}

DWORD RegistryKeyPathFold(HKEY hKey, std::string& fold) {
    KeyInfo key;
    const DWORD e = Resolve(hKey, key);
    if (e == ERROR_SUCCESS) fold = key.PathFold;
    return e;
}

}  // namespace Platform
