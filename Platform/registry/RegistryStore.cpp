// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry's key and value operations, each one statement or one transaction on the
// store's connection (StoreInternal.h maps the store's other files): folding names and
// paths, opening and creating keys (through the stamped key cache), reading values (through
// the stamped value cache), writing and deleting values and keys, enumerating, and applying
// a registry file.
#include "Platform/registry/RegistryStore.h"

#include <algorithm>
#include <cstring>

#include "Platform/registry/StoreInternal.h"
#include "Runtime/WideString.h"
#include "dormivo/Registry.h"

namespace Platform::RegistryStore {
inline namespace Internal {
namespace {

DWORD FindChild(std::int64_t parent, std::string_view nameFold, std::int64_t& id) {
    Use u(kFindChild);
    const int rc = u.Int(1, parent).Text(2, nameFold).Step();
    if (rc == kRow) {
        id = u.ColInt(0);
        return ERROR_SUCCESS;
    }
    return rc == kDone ? ERROR_FILE_NOT_FOUND : FromSqlite(rc, ERROR_CANTREAD);
}

// The part of a full folded path below the folded path of one of its ancestors.
std::string_view Below(std::string_view fold, std::string_view baseFold) {
    if (baseFold.empty()) return fold;
    return fold.size() > baseFold.size() ? fold.substr(baseFold.size() + 1) : std::string_view();
}

std::string JoinFold(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty()) out += '\\';
    out += name;
    return out;
}

std::size_t FoldDepth(std::string_view fold) {
    return fold.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(fold.begin(), fold.end(), '\\'));
}

// Finds or creates each component below base; created tells whether the last one is new.
DWORD EnsurePath(std::int64_t baseId, const std::string& baseFold, const std::vector<std::u16string_view>& parts,
                 std::int64_t& id, std::string& fold, bool& created) {
    id = baseId;
    fold = baseFold;
    created = false;
    for (const std::u16string_view part : parts) {
        const std::string nameFold = FoldName(part);
        fold = JoinFold(fold, nameFold);
        std::int64_t found = 0;
        DWORD e = FindChild(id, nameFold, found);
        if (e == ERROR_SUCCESS) {
            id = found;
            created = false;
            continue;
        }
        if (e != ERROR_FILE_NOT_FOUND) return e;
        const std::string name = WideToUtf8(part);
        Use u(kInsertKey);
        u.Int(1, id).Text(2, name).Text(3, nameFold);
        e = Run(u, ERROR_CANTWRITE);
        if (e != ERROR_SUCCESS) return e;
        id = LastInsertId();
        created = true;
    }
    return ERROR_SUCCESS;
}

DWORD SetValueLocked(std::int64_t keyId, const std::string& keyFold, std::u16string_view name, DWORD type,
                     const BYTE* data, std::size_t size) {
    const std::string utf8 = WideToUtf8(name);
    const std::string fold = FoldName(name);
    Use u(kSetValue);
    u.Int(1, keyId).Text(2, utf8).Text(3, fold).Int(4, type).Blob(5, data, size);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) return e;
    return AddChange(Change::Kind::Set, keyFold, &fold, data, size);
}

DWORD DeleteValueLocked(std::int64_t keyId, const std::string& keyFold, std::u16string_view name) {
    const std::string fold = FoldName(name);
    Use u(kDeleteValue);
    u.Int(1, keyId).Text(2, fold);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) return e;
    if (RowsChanged() == 0) return ERROR_FILE_NOT_FOUND;
    return AddChange(Change::Kind::DeleteValue, keyFold, &fold, nullptr, 0);
}

DWORD DeleteTreeLocked(std::int64_t id, const std::string& fold) {
    Use u(kDeleteTree);
    u.Int(1, id);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) return e;
    return AddChange(Change::Kind::DeleteKey, fold, nullptr, nullptr, 0);
}

// RegQueryValueExW's answer from a value's type and bytes.
DWORD Deliver(DWORD valueType, const BYTE* bytes, std::size_t size, DWORD* type, BYTE* data, DWORD* cbData) {
    if (type != nullptr) *type = valueType;
    if (data != nullptr) {
        if (size > *cbData) {
            *cbData = static_cast<DWORD>(size);
            return ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(data, bytes, size);
    }
    if (cbData != nullptr) *cbData = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD KeyExists(std::int64_t id) {
    if (id == kRootId) return ERROR_SUCCESS;
    Use u(kKeyExists);
    const int rc = u.Int(1, id).Step();
    if (rc == kRow) return ERROR_SUCCESS;
    if (rc == kDone) return ERROR_KEY_DELETED;
    return FromSqlite(rc, ERROR_CANTREAD);
}

// The key at a folded path below base (components separated by '\'; "" is base itself).
DWORD FindKey(std::int64_t base, std::string_view fold, std::int64_t& id) {
    id = base;
    while (!fold.empty()) {
        const std::size_t slash = fold.find('\\');
        const DWORD e = FindChild(id, fold.substr(0, slash), id);
        if (e != ERROR_SUCCESS) return e;
        fold = slash == std::string_view::npos ? std::string_view() : fold.substr(slash + 1);
    }
    return ERROR_SUCCESS;
}

DWORD ApplyFileLocked(const RegFile& file) {
    for (const RegFileKey& key : file.Keys) {
        std::vector<std::u16string_view> parts;
        if (SplitRegistryPath(key.Path, parts) != RegNameProblem::None) return ERROR_INVALID_PARAMETER;
        std::string fold;
        for (const auto part : parts) fold = JoinFold(fold, FoldName(part));
        if (key.Delete) {
            if (parts.empty()) return ERROR_ACCESS_DENIED;
            std::int64_t id = 0;
            DWORD e = FindKey(kRootId, fold, id);
            if (e == ERROR_FILE_NOT_FOUND) continue;  // deleting what is not there is no error
            if (e == ERROR_SUCCESS) e = DeleteTreeLocked(id, fold);
            if (e != ERROR_SUCCESS) return e;
            continue;
        }
        std::int64_t id = 0;
        bool created = false;
        DWORD e = EnsurePath(kRootId, std::string(), parts, id, fold, created);
        if (e != ERROR_SUCCESS) return e;
        for (const RegFileValue& value : key.Values) {
            if (CheckRegistryValueName(value.Name) != RegNameProblem::None) return ERROR_INVALID_PARAMETER;
            if (value.Delete) {
                e = DeleteValueLocked(id, fold, value.Name);
                if (e == ERROR_FILE_NOT_FOUND) e = ERROR_SUCCESS;
            } else {
                e = SetValueLocked(id, fold, value.Name, value.Type, value.Data.data(), value.Data.size());
            }
            if (e != ERROR_SUCCESS) return e;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace Internal

KeyInfo RootKey() { return KeyInfo{kRootId, std::string(), 0}; }

void AppendFold(std::string& out, std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::uint32_t c = FoldAsciiCase(name[i]);
        if (IsHighSurrogate(c) && i + 1 < name.size()) {  // names are checked: pairs are whole
            c = CombineSurrogates(c, name[++i]);
        }
        AppendUtf8(out, c);
    }
}

std::string FoldName(std::u16string_view name) {
    std::string out;
    AppendFold(out, name);
    return out;
}

DWORD FoldPath(std::string_view baseFold, std::u16string_view subKey, std::string& fold,
               std::vector<std::u16string_view>* components) {
    // Reused, so that a read allocates nothing once it has run.
    thread_local std::vector<std::u16string_view> scratch;
    std::vector<std::u16string_view>& parts = components != nullptr ? *components : scratch;
    const RegNameProblem p = SplitRegistryPath(subKey, parts);
    if (p == RegNameProblem::EmptyComponent) return ERROR_BAD_PATHNAME;
    if (p != RegNameProblem::None) return ERROR_INVALID_PARAMETER;
    if (FoldDepth(baseFold) + parts.size() > REG_MAX_KEY_DEPTH) return ERROR_INVALID_PARAMETER;
    fold.assign(baseFold);
    for (const auto part : parts) {
        if (!fold.empty()) fold.push_back('\\');
        AppendFold(fold, part);
    }
    return ERROR_SUCCESS;
}

DWORD CheckValueName(std::u16string_view name) {
    return CheckRegistryValueName(name) == RegNameProblem::None ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD OpenKey(const KeyInfo& base, std::u16string_view subKey, KeyInfo& out) {
    std::string& fold = out.PathFold;  // its room is reused
    DWORD e = FoldPath(base.PathFold, subKey, fold);
    if (e != ERROR_SUCCESS) return e;
    StoreLock lock;
    if ((e = Ready(base)) != ERROR_SUCCESS) return e;
    const bool cacheable = base.Id == kRootId && g_db.KeyWrites != nullptr && !fold.empty();
    // Counted before the transaction begins: a write that it does not see moves the count on.
    const std::uint64_t writes = cacheable ? g_db.KeyWrites->load(std::memory_order_acquire) : 0;
    const KeyEntry* hit =
        cacheable ? g_db.Keys.Find(writes, [&](const KeyEntry& k) { return k.Fold == fold; }) : nullptr;
    std::int64_t id = base.Id;
    if (hit != nullptr) {
        // No write that makes or deletes keys has completed since the key was looked for: it
        // is (or is not) there now as it was then.
        if (!hit->Found) return ERROR_FILE_NOT_FOUND;
        id = hit->Id;
    } else {
        Txn txn;
        if ((e = txn.Begin(false)) != ERROR_SUCCESS) return e;
        // Below a deleted key nothing opens, even when a key of that path was made again.
        if ((e = KeyExists(base.Id)) != ERROR_SUCCESS) return e;
        e = FindKey(base.Id, Below(fold, base.PathFold), id);
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return e;
        const bool found = e == ERROR_SUCCESS;
        if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
        if (cacheable) {
            KeyEntry& k = g_db.Keys.Add(writes);
            k.Fold.assign(fold);
            k.Id = id;
            k.Found = found;
        }
        if (!found) return ERROR_FILE_NOT_FOUND;
    }
    out.Id = id;
    out.Generation = g_db.Generation;
    return ERROR_SUCCESS;
}

// One write transaction below an open key, which must still exist when it begins; watchers
// are told after the commit when the work changed what they may watch.
template <typename Work>
DWORD WriteTransaction(const KeyInfo& key, bool notify, Changed changed, Work work) {
    StoreLock lock;
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Txn txn;
    if ((e = BeginWrite(txn, changed)) != ERROR_SUCCESS) return e;
    if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
    if ((e = work()) != ERROR_SUCCESS) return e;
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    // A key made is a change too (an open that found nothing before must look again), but
    // not one that a watcher is told about.
    if (InBatch()) {
        // Seen by other processes only at the batch's commit, which counts and tells again.
        t_batch.Notify = t_batch.Notify || notify;
        CountWrite(changed);
    } else if (notify) {
        TouchNotifyFile(changed);
    } else {
        CountWrite(changed);
    }
    return ERROR_SUCCESS;
}

DWORD CreateKey(const KeyInfo& base, std::u16string_view subKey, KeyInfo& out, DWORD& disposition) {
    // A key that is there is only opened: a read, with no write transaction, so the shared
    // count of writes does not move and every process keeps the answers it remembers.
    {
        KeyInfo existing;
        const DWORD opened = OpenKey(base, subKey, existing);
        if (opened == ERROR_SUCCESS) {
            disposition = REG_OPENED_EXISTING_KEY;
            out = std::move(existing);
            return ERROR_SUCCESS;
        }
        if (opened != ERROR_FILE_NOT_FOUND) return opened;
    }
    // Made here, or by another process in between (EnsurePath then finds it).
    std::string fold;
    std::vector<std::u16string_view> parts;
    const DWORD e = FoldPath(base.PathFold, subKey, fold, &parts);
    if (e != ERROR_SUCCESS) return e;
    std::int64_t id = 0;
    bool created = false;
    KeyInfo made;
    const DWORD written = WriteTransaction(base, false, Changed::Keys, [&] {
        const DWORD ensured = EnsurePath(base.Id, base.PathFold, parts, id, fold, created);
        made = KeyInfo{id, fold, g_db.Generation};
        return ensured;
    });
    if (written != ERROR_SUCCESS) return written;
    disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    out = made;
    return ERROR_SUCCESS;
}

DWORD QueryValue(const KeyInfo& key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* cbData) {
    DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    thread_local std::string fold;  // its room is reused
    fold.clear();
    AppendFold(fold, name);
    StoreLock lock;
    if ((e = Ready(key)) != ERROR_SUCCESS) return e;
    const bool cacheable = g_db.Writes != nullptr;
    const std::uint64_t writes = cacheable ? g_db.Writes->load(std::memory_order_acquire) : 0;
    if (cacheable) {
        const ValueEntry* hit =
            g_db.Values.Find(writes, [&](const ValueEntry& v) { return v.KeyId == key.Id && v.Fold == fold; });
        if (hit != nullptr)
            return hit->Found ? Deliver(hit->Type, hit->Data, hit->Size, type, data, cbData) : ERROR_FILE_NOT_FOUND;
    }
    Use u(kGetValue);
    const int rc = u.Int(1, key.Id).Text(2, fold).Step();
    if (rc == kDone) {
        // The key itself may be gone (then the count has moved since it was opened).
        if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
        if (cacheable) Remember(writes, key.Id, fold, false, 0, nullptr, 0);
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != kRow) return FromSqlite(rc, ERROR_CANTREAD);
    std::size_t size = 0;
    const BYTE* bytes = u.ColBlob(1, size);
    const DWORD valueType = static_cast<DWORD>(u.ColInt(0));
    if (cacheable && size <= kMaxCachedData) Remember(writes, key.Id, fold, true, valueType, bytes, size);
    return Deliver(valueType, bytes, size, type, data, cbData);
}

DWORD SetValue(const KeyInfo& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD cbData) {
    const DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    return WriteTransaction(key, true, Changed::Values,
                            [&] { return SetValueLocked(key.Id, key.PathFold, name, type, data, cbData); });
}

DWORD SetKeyValue(const KeyInfo& base, std::u16string_view subKey, std::u16string_view name, DWORD type,
                  const BYTE* data, DWORD cbData) {
    std::string fold;
    std::vector<std::u16string_view> parts;
    DWORD e = FoldPath(base.PathFold, subKey, fold, &parts);
    if (e == ERROR_SUCCESS) e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    return WriteTransaction(base, true, Changed::Keys, [&] {
        std::int64_t id = 0;
        bool created = false;
        const DWORD ensured = EnsurePath(base.Id, base.PathFold, parts, id, fold, created);
        return ensured != ERROR_SUCCESS ? ensured : SetValueLocked(id, fold, name, type, data, cbData);
    });
}

DWORD DeleteValue(const KeyInfo& key, std::u16string_view name) {
    const DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    return WriteTransaction(key, true, Changed::Values, [&] { return DeleteValueLocked(key.Id, key.PathFold, name); });
}

DWORD DeleteKey(const KeyInfo& base, std::u16string_view subKey) {
    std::string fold;
    const DWORD e = FoldPath(base.PathFold, subKey, fold);
    if (e != ERROR_SUCCESS) return e;
    if (fold.empty()) return ERROR_ACCESS_DENIED;  // HKEY_LOCAL_MACHINE itself stays
    return WriteTransaction(base, true, Changed::Keys, [&] {
        std::int64_t id = 0;
        const DWORD found = FindKey(base.Id, Below(fold, base.PathFold), id);
        return found != ERROR_SUCCESS ? found : DeleteTreeLocked(id, fold);
    });
}

DWORD EnumKey(const KeyInfo& key, DWORD index, std::u16string& name) {
    StoreLock lock;
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Use u(kEnumKey);
    const int rc = u.Int(1, key.Id).Int(2, index).Step();
    if (rc == kRow) {
        name = Utf8ToWide(u.ColText(0));
        return ERROR_SUCCESS;
    }
    if (rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
    e = KeyExists(key.Id);
    return e == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : e;
}

DWORD EnumValue(const KeyInfo& key, DWORD index, std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    StoreLock lock;
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Use u(kEnumValue);
    const int rc = u.Int(1, key.Id).Int(2, index).Step();
    if (rc == kRow) {
        name = Utf8ToWide(u.ColText(0));
        type = static_cast<DWORD>(u.ColInt(1));
        std::size_t n = 0;
        const BYTE* p = u.ColBlob(2, n);
        data.assign(p, p + n);
        return ERROR_SUCCESS;
    }
    if (rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
    e = KeyExists(key.Id);
    return e == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : e;
}

DWORD ApplyFile(const RegFile& file) {
    StoreLock lock;
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    Txn txn;
    if ((e = BeginWrite(txn, Changed::Keys)) != ERROR_SUCCESS) return e;
    if ((e = ApplyFileLocked(file)) != ERROR_SUCCESS) return e;
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    if (InBatch()) {
        t_batch.Notify = true;
        CountWrite(Changed::Keys);
    } else {
        TouchNotifyFile(Changed::Keys);
    }
    return ERROR_SUCCESS;
}

}  // namespace Platform::RegistryStore
