// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry's store: one SQLite connection per process on <device root>/registry.db,
// opened on first use. Internal to the platform layer; the calls of Registry.h and
// RegistryNotify.h are built on it.
//
// Tables: keys (a tree: each row its own name, folded name and parent), vals (type and bytes per
// value) and changes (one row per value write or delete and per key delete, written in
// the same transaction; the notification thread reads them). Names are UTF-8 text; a
// folded name has ASCII letters in lower case, so only they compare without case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/registry/RegFile.h"
#include "dormivo/Types.h"

namespace Platform::RegistryStore {

// An open key: its row and folded path, in the database generation it was opened in.
struct KeyInfo {
    std::int64_t Id = 0;
    std::string PathFold;          // "" for HKEY_LOCAL_MACHINE, else "a\b\c"
    std::uint64_t Generation = 0;  // 0 for HKEY_LOCAL_MACHINE, valid in every generation
};

KeyInfo RootKey();

// Folds a name (already checked) to its stored comparison form.
std::string FoldName(std::u16string_view name);
void AppendFold(std::string& out, std::u16string_view name);
// Checks a sub-key path and folds it below base: ERROR_BAD_PATHNAME for an empty
// component, ERROR_INVALID_PARAMETER for a name that is too long or holds a bad character.
DWORD FoldPath(std::string_view baseFold, std::u16string_view subKey, std::string& fold,
               std::vector<std::u16string_view>* components = nullptr);
DWORD CheckValueName(std::u16string_view name);

// out is written also when the open fails (its string's room is reused).
DWORD OpenKey(const KeyInfo& base, std::u16string_view subKey, KeyInfo& out);
DWORD CreateKey(const KeyInfo& base, std::u16string_view subKey, KeyInfo& out, DWORD& disposition);
// RegQueryValueExW's contract: null data reports type and size; a value longer than
// *cbData fails with ERROR_MORE_DATA, sets the size needed and writes no data.
DWORD QueryValue(const KeyInfo& key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* cbData);
DWORD SetValue(const KeyInfo& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD cbData);
// Creates base\subKey as needed and sets the value in it, in one transaction.
DWORD SetKeyValue(const KeyInfo& base, std::u16string_view subKey, std::u16string_view name, DWORD type,
                  const BYTE* data, DWORD cbData);
DWORD DeleteValue(const KeyInfo& key, std::u16string_view name);
// Deletes base\subKey and everything below it (subKey empty: base itself).
DWORD DeleteKey(const KeyInfo& base, std::u16string_view subKey);
DWORD EnumKey(const KeyInfo& key, DWORD index, std::u16string& name);
DWORD EnumValue(const KeyInfo& key, DWORD index, std::u16string& name, DWORD& type, std::vector<BYTE>& data);

// The calling thread's write batch (Registry.h): Begin takes the store, the first write
// the database's write transaction; the thread's writes join it, each in a savepoint of its
// own, until the matching End, which commits it (or rolls it back: commit false).
DWORD BeginBatch();
// True while another connection (another process) holds the database's write lock: a write
// there is under way and not yet committed. Takes the lock for a moment when it is free and
// writes nothing.
bool WriteUnderWayElsewhere();
DWORD EndBatch(bool commit);

// A whole registry file in one transaction.
DWORD ApplyFile(const RegFile& file);
// The key and everything below it, read in one transaction, parents before children.
DWORD ExportTree(const KeyInfo& key, RegFile& out);

// ---- for the notification thread ----

struct Change {
    enum class Kind { Set = 0, DeleteValue = 1, DeleteKey = 2 };
    std::int64_t Seq = 0;
    Kind ChangeKind = Kind::Set;
    std::string PathFold;
    std::string ValueFold;  // empty for DeleteKey
    bool HasData = false;   // false for deletes (and a large value deleted since)
    std::vector<BYTE> Data;
};

// The last change number of the open database, the file a writer touches after each
// commit, and the database generation (it changes when the device root is switched).
DWORD Snapshot(std::int64_t& seq, std::string& notifyPath, std::uint64_t& generation);
// Changes after the given number, oldest first. gap is set when some were pruned before
// they could be read.
DWORD ReadChanges(std::int64_t after, std::vector<Change>& out, bool& gap);
// The value now stored (for a resynchronisation after a gap).
DWORD ReadCurrent(std::string_view pathFold, std::string_view valueFold, bool& exists, std::vector<BYTE>& data);
// True when the open database file has been removed or replaced by another file; the
// connection is then closed and key handles of it go stale, and the next call opens the
// file now there (a new one from the default image when there is none).
bool ReplacedUnderUs();

// The default device image, built into the library from samples/device.reg.
extern const unsigned char kDefaultDeviceImage[] __attribute__((visibility("hidden")));
extern const std::size_t kDefaultDeviceImageSize __attribute__((visibility("hidden")));

}  // namespace Platform::RegistryStore

namespace Platform {
// The folded path of HKEY_LOCAL_MACHINE or of an open key (ERROR_INVALID_HANDLE otherwise).
DWORD RegistryKeyPathFold(HKEY hKey, std::string& fold);
// Told by CloseRegistry: the notification thread re-arms on the new root's database.
void RegistryRootChanged();
// Key handles open now (they are kept apart from the general handle table).
std::size_t KeyHandleCount();
}  // namespace Platform
