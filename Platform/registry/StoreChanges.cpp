// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The change log and the export. Every value write or delete and every key delete adds a
// numbered row in the same transaction; numbers are never reused, the oldest rows are pruned
// past a window, and a reader that finds the next number missing is told of the gap (it then
// reads the values themselves). The export reads a key and everything below it in one
// transaction, parents before children.
#include <algorithm>
#include <map>

#include "Platform/registry/StoreInternal.h"
#include "Runtime/WideString.h"
#include "dormivo/Registry.h"

namespace Platform::RegistryStore {
inline namespace Internal {
namespace {

// Change rows kept for the notification threads of all processes; a thread that falls
// further behind resynchronises from the values themselves.
constexpr std::int64_t kChangeWindow = 1024;
// Larger values are not copied into the change log; the notification reads them afresh.
constexpr std::size_t kMaxLoggedData = 4096;

// A key's path with the names' own case, from its ancestors.
DWORD DisplayPath(std::int64_t id, std::u16string& path) {
    std::vector<std::u16string> names;
    for (int depth = 0; id != kRootId; ++depth) {
        if (depth > static_cast<int>(REG_MAX_KEY_DEPTH)) return ERROR_BADDB;  // a cycle: not a tree
        Use u(kKeyById);
        const int rc = u.Int(1, id).Step();
        if (rc != kRow) return rc == kDone ? ERROR_BADDB : FromSqlite(rc, ERROR_CANTREAD);
        names.push_back(Utf8ToWide(u.ColText(1)));
        id = u.ColInt(0);
    }
    path.clear();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += u'\\';
        path += *it;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD AddChange(Change::Kind kind, std::string_view pathFold, const std::string* valueFold, const BYTE* data,
                std::size_t size) {
    {
        Use u(kAddChange);
        u.Int(1, static_cast<int>(kind)).Text(2, pathFold);
        if (valueFold != nullptr)
            u.Text(3, *valueFold);
        else
            u.Null(3);
        if (kind == Change::Kind::Set && size <= kMaxLoggedData)
            u.Blob(4, data, size);
        else
            u.Null(4);
        const DWORD e = Run(u, ERROR_CANTWRITE);
        if (e != ERROR_SUCCESS) return e;
    }
    const std::int64_t seq = LastInsertId();
    if (seq % 64 == 0) {
        Use u(kPrune);
        u.Int(1, seq - kChangeWindow);
        return Run(u, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

// The value now stored at a folded path, read in one transaction.
DWORD CurrentLocked(std::string_view pathFold, std::string_view valueFold, bool& exists, std::vector<BYTE>& data) {
    exists = false;
    Txn txn;
    DWORD e = txn.Begin(false);
    std::int64_t id = 0;
    if (e == ERROR_SUCCESS) e = FindKey(kRootId, pathFold, id);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (e != ERROR_SUCCESS) return e;
    Use u(kGetValue);
    const int rc = u.Int(1, id).Text(2, valueFold).Step();
    if (rc == kRow) {
        std::size_t n = 0;
        const BYTE* p = u.ColBlob(1, n);
        exists = true;
        data.assign(p, p + n);
    } else if (rc != kDone) {
        return FromSqlite(rc, ERROR_CANTREAD);
    }
    return txn.Commit();
}

}  // namespace Internal

DWORD ExportTree(const KeyInfo& key, RegFile& out) {
    StoreLock lock;
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Txn txn;
    if ((e = txn.Begin(false)) != ERROR_SUCCESS) return e;
    if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
    struct Row {
        std::int64_t Id;
        std::string Name, Fold;  // own name and its folded form
        std::vector<std::size_t> Children;
    };
    std::vector<Row> rows;
    std::map<std::int64_t, std::size_t> index;                  // row by id
    std::vector<std::pair<std::int64_t, std::size_t>> parents;  // (parent id, row)
    {
        Use u(kTreeKeys);
        u.Int(1, key.Id);
        int rc;
        while ((rc = u.Step()) == kRow) {
            index.emplace(u.ColInt(0), rows.size());
            if (!u.ColNull(1)) parents.emplace_back(u.ColInt(1), rows.size());
            rows.push_back(Row{u.ColInt(0), u.ColText(2), u.ColText(3), {}});
        }
        if (rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
    }
    if (rows.empty()) return ERROR_KEY_DELETED;
    for (const auto& [parent, i] : parents) {
        if (rows[i].Id == key.Id) continue;
        const auto found = index.find(parent);
        if (found == index.end()) return ERROR_BADDB;  // a key whose parent is gone
        rows[found->second].Children.push_back(i);
    }
    // Tree order: a key, then its subkeys by folded name, each with everything below it.
    RegFile file;
    std::u16string top;
    if ((e = DisplayPath(key.Id, top)) != ERROR_SUCCESS) return e;
    std::vector<std::pair<std::size_t, std::u16string>> pending{{index.at(key.Id), top}};
    while (!pending.empty()) {
        auto [i, path] = std::move(pending.back());
        pending.pop_back();
        Row& r = rows[i];
        std::sort(r.Children.begin(), r.Children.end(),
                  [&](std::size_t a, std::size_t b) { return rows[a].Fold < rows[b].Fold; });
        for (auto c = r.Children.rbegin(); c != r.Children.rend(); ++c) {
            const std::u16string name = Utf8ToWide(rows[*c].Name);
            pending.emplace_back(*c, path.empty() ? name : path + u"\\" + name);
        }
        RegFileKey k;
        k.Path = std::move(path);
        Use v(kKeyValues);
        v.Int(1, r.Id);
        int rc;
        while ((rc = v.Step()) == kRow) {
            RegFileValue value;
            value.Name = Utf8ToWide(v.ColText(0));
            value.Type = static_cast<DWORD>(v.ColInt(1));
            std::size_t n = 0;
            const BYTE* p = v.ColBlob(2, n);
            value.Data.assign(p, p + n);
            k.Values.push_back(std::move(value));
        }
        if (rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
        file.Keys.push_back(std::move(k));
    }
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    out = std::move(file);
    return ERROR_SUCCESS;
}

DWORD Snapshot(std::int64_t& seq, std::string& notifyPath, std::uint64_t& generation) {
    StoreLock lock;
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    Use u(kLastSeq);
    const int rc = u.Step();
    if (rc != kRow && rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
    seq = rc == kRow ? u.ColInt(0) : 0;
    notifyPath = g_db.NotifyPath;
    generation = g_db.Generation;
    return ERROR_SUCCESS;
}

DWORD ReadChanges(std::int64_t after, std::vector<Change>& out, bool& gap) {
    out.clear();
    gap = false;
    StoreLock lock;
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    {
        Use u(kReadChanges);
        u.Int(1, after);
        int rc;
        while ((rc = u.Step()) == kRow) {
            Change c;
            c.Seq = u.ColInt(0);
            c.ChangeKind = static_cast<Change::Kind>(u.ColInt(1));
            c.PathFold = u.ColText(2);
            c.ValueFold = u.ColText(3);
            if (c.ChangeKind == Change::Kind::Set && !u.ColNull(4)) {
                std::size_t n = 0;
                const BYTE* p = u.ColBlob(4, n);
                c.HasData = true;
                c.Data.assign(p, p + n);
            }
            out.push_back(std::move(c));
        }
        if (rc != kDone) return FromSqlite(rc, ERROR_CANTREAD);
    }
    if (!out.empty() && out.front().Seq > after + 1) gap = true;
    // Large values were not logged: give the value as it is now.
    for (Change& c : out) {
        if (c.ChangeKind != Change::Kind::Set || c.HasData) continue;
        if ((e = CurrentLocked(c.PathFold, c.ValueFold, c.HasData, c.Data)) != ERROR_SUCCESS) return e;
    }
    return ERROR_SUCCESS;
}

DWORD ReadCurrent(std::string_view pathFold, std::string_view valueFold, bool& exists, std::vector<BYTE>& data) {
    StoreLock lock;
    const DWORD e = OpenLocked();
    return e != ERROR_SUCCESS ? e : CurrentLocked(pathFold, valueFold, exists, data);
}

}  // namespace Platform::RegistryStore
