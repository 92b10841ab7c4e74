// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device registry: an SQLite database in the device root, shared by every process.
//
// Keys form a tree under HKEY_LOCAL_MACHINE; key and value names compare without regard to
// case (ASCII letters) and keep the case they were created with. Every write is one
// transaction, unless the thread has a write batch open (below). Results are Win32 error
// codes (ERROR_SUCCESS = 0).
#pragma once

#include "dormivo/Types.h"

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_SET_VALUE = 0x0002;
inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

// Longest key name (one path component) and value name, in characters.
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;
// Deepest key below HKEY_LOCAL_MACHINE, in path components.
inline constexpr DWORD REG_MAX_KEY_DEPTH = 512;

using REGSAM = DWORD;

// A failed open or create leaves *phkResult (and *lpdwDisposition) as they were.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, HKEY* phkResult, DWORD* lpdwDisposition);
// *lpcbData is the room in lpData; a longer value fails with ERROR_MORE_DATA, sets the type
// and the size needed and writes no data. A null lpData only reports type and size.
// lpReserved must be null.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data of whole characters that cbData counts without
// its terminator gets one when the character just after the counted bytes is a NUL (also in
// RegSetKeyValueW); all other data is stored as given.
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
// Creates hKey\lpSubKey as needed (lpSubKey null or empty: hKey itself) and sets the value
// in it, as one transaction: when it fails, no key was made either.
LONG RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, const void* lpData, DWORD cbData);
LONG RegCloseKey(HKEY hKey);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes the key and everything below it; lpSubKey "" is hKey itself, a null lpSubKey is
// ERROR_INVALID_PARAMETER.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// A name longer than *lpcchName - 1 characters: ERROR_MORE_DATA, and the buffer and
// *lpcchName are left as they were (names are at most REG_MAX_KEY_NAME characters).
LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                   DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
// A name or data that does not fit: ERROR_MORE_DATA, with the type and the data size needed
// set, and the name and its length when the name fits (else both left as they were); the
// data is written only when name and data both fit. lpReserved must be null.
LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                   DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// ---- write batches ----
//
// While a thread has a write batch open, the registry writes it makes (key creates, value
// sets, deletes) join one write transaction, committed when the batch closes: other
// processes see all of them or none (also when the process dies before the close), and a
// start-up that writes many defaults pays for one durable commit instead of one per write.
// The thread's own reads see its writes at once. Each write still succeeds or fails whole:
// one that fails is undone alone and the batch goes on, as the same writes would without a
// batch. Closing with bCommit FALSE rolls every write of the batch back. Watchers are told
// of the changes after the commit, as of any write.
//
// The batch holds the registry of this process for its life (its other threads wait at
// their next registry call), and from its first write on the database's write lock (other
// processes' writers wait for it as for any write, up to the busy time-out); so keep it to a
// short run of writes, and do not wait in it for another thread or process to write. A
// thread ended by TerminateThread goes on until the batch has closed, then parks. Batches
// nest: the outermost one commits, and any one closed with bCommit FALSE rolls back all.
//
// Every successful RegBeginWriteBatch is matched by one RegEndWriteBatch, which returns the
// commit's result (the batch is then rolled back, as after a failed write of its own).
LONG RegBeginWriteBatch();
// A batch only for making hKey\lpSubKey and what belongs in it: when that key is there
// already, ERROR_ALREADY_EXISTS and no batch (the thread's last error is left as it was).
LONG RegBeginWriteBatchForNewKey(HKEY hKey, LPCWSTR lpSubKey);
LONG RegEndWriteBatch(BOOL bCommit);

// TRUE while another process holds the registry's write lock: a write of its own (one call,
// or a batch from its first write to its close) is under way and not yet committed, so what
// it writes is not seen yet. Writes nothing.
BOOL RegIsWriteInProgress();

namespace Platform {

// A write batch for the scope: Close() commits it (or rolls it back when commit is false);
// the end of the scope commits a batch still open.
class RegistryWriteBatch {
  public:
    RegistryWriteBatch() : open_(RegBeginWriteBatch() == ERROR_SUCCESS) {}
    // Opens only when hKey\lpSubKey is not there yet (RegBeginWriteBatchForNewKey).
    RegistryWriteBatch(HKEY hKey, LPCWSTR lpSubKey)
        : open_(RegBeginWriteBatchForNewKey(hKey, lpSubKey) == ERROR_SUCCESS) {}
    ~RegistryWriteBatch() { Close(); }
    RegistryWriteBatch(const RegistryWriteBatch&) = delete;
    RegistryWriteBatch& operator=(const RegistryWriteBatch&) = delete;

    bool IsOpen() const { return open_; }
    // ERROR_SUCCESS also when the batch never opened (its writes were then each their own).
    LONG Close(bool commit = true) {
        if (!open_) return ERROR_SUCCESS;
        open_ = false;
        return RegEndWriteBatch(commit ? TRUE : FALSE);
    }

  private:
    bool open_;
};

}  // namespace Platform
