// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The store's tables and the layouts a file may hold: what an opened file is (new, the first
// layout, the current one, or not ours), the move from the first layout, and the making of a
// new database from the default image, all in one write transaction.
#include <sqlite3.h>

#include "Platform/registry/StoreInternal.h"

namespace Platform::RegistryStore {
inline namespace Internal {
namespace {

// Layout 1 kept each key's whole folded path, so a key's row grew with its depth; layout 2
// keeps its own name and its parent. A layout-1 database is moved once, in one transaction.
constexpr int kSchemaVersion = 2;

constexpr const char* kKeysTable =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a deleted key's handle stays deleted
    "  parent INTEGER,"                        // NULL for HKEY_LOCAL_MACHINE
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, name_fold);";

constexpr const char* kOtherTables =
    "CREATE TABLE vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name_fold)) WITHOUT ROWID;"
    "CREATE TABLE changes("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  kind INTEGER NOT NULL,"
    "  path_fold TEXT NOT NULL,"
    "  value_fold TEXT,"
    "  data BLOB);"
    "INSERT INTO keys(id, parent, name, name_fold) VALUES(1, NULL, '', '');"
    "PRAGMA user_version=2;";

// The first column of the first row of a query on db (-1 for no row).
DWORD QueryInt(sqlite3* db, const char* sql, std::int64_t& out) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        out = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, ERROR_BADDB);
}

enum class Layout { New, V1, Current };

DWORD ReadLayoutIn(sqlite3* db, Layout& layout) {
    std::int64_t version = 0, objects = 0, ours = 0;
    DWORD e = QueryInt(db, "PRAGMA user_version", version);
    if (e == ERROR_SUCCESS) e = QueryInt(db, "SELECT count(*) FROM sqlite_master", objects);
    if (e == ERROR_SUCCESS) {
        e = QueryInt(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals','changes')",
                     ours);
    }
    if (e != ERROR_SUCCESS) return e;
    if (version == 0 && objects == 0) {
        layout = Layout::New;
    } else if (version == 1 && ours == 3) {
        layout = Layout::V1;
    } else if (version == kSchemaVersion && ours == 3) {
        layout = Layout::Current;
    } else {
        return ERROR_BADDB;  // a newer or foreign layout: leave it alone
    }
    return ERROR_SUCCESS;
}

// Reads what the file holds, changing nothing: an empty database, one of our layouts, or
// anything else (ERROR_BADDB: not ours to touch). Outside a transaction it reads in one of
// its own, so that a database made meanwhile is seen whole or not at all.
DWORD ReadLayout(sqlite3* db, Layout& layout) {
    const bool own = sqlite3_get_autocommit(db) != 0;
    DWORD e = own ? Exec(db, "BEGIN", ERROR_CANTREAD) : ERROR_SUCCESS;
    if (e != ERROR_SUCCESS) return e;
    e = ReadLayoutIn(db, layout);
    if (own) {
        const DWORD ended = Exec(db, e == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK", ERROR_CANTREAD);
        if (e == ERROR_SUCCESS) e = ended;
    }
    return e;
}

// Layout 1 to layout 2, inside the caller's write transaction (foreign keys off, so that
// dropping the old table does not take the values with it).
DWORD MigrateFromV1(sqlite3* db) {
    std::int64_t lastId = 0;
    DWORD e = QueryInt(db, "SELECT seq FROM sqlite_sequence WHERE name='keys'", lastId);
    if (e == ERROR_SUCCESS) {
        e = Exec(db,
                 "CREATE TABLE keys_v2(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER, name TEXT NOT NULL,"
                 " name_fold TEXT NOT NULL)",
                 ERROR_CANTWRITE);
    }
    if (e != ERROR_SUCCESS) return e;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT id, parent, name, path_fold FROM keys", -1, &read, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db, "INSERT INTO keys_v2(id, parent, name, name_fold) VALUES(?1, ?2, ?3, ?4)", -1,
                                &write, nullptr);
    }
    while (rc == SQLITE_OK && (rc = sqlite3_step(read)) == SQLITE_ROW) {
        // The folded path ends in the key's own folded name.
        const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(read, 3));
        const std::string_view fold(path != nullptr ? path : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(read, 3)));
        const std::size_t slash = fold.rfind('\\');
        const std::string_view own = slash == std::string_view::npos ? fold : fold.substr(slash + 1);
        sqlite3_bind_int64(write, 1, sqlite3_column_int64(read, 0));
        if (sqlite3_column_type(read, 1) == SQLITE_NULL) {
            sqlite3_bind_null(write, 2);
        } else {
            sqlite3_bind_int64(write, 2, sqlite3_column_int64(read, 1));
        }
        sqlite3_bind_value(write, 3, sqlite3_column_value(read, 2));
        sqlite3_bind_text(write, 4, own.data(), static_cast<int>(own.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(write);
        if (rc == SQLITE_DONE) rc = sqlite3_reset(write);
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    if (rc != SQLITE_DONE && rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    e = Exec(db,
             "DROP TABLE keys;"
             "ALTER TABLE keys_v2 RENAME TO keys;"
             "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, name_fold);"
             "PRAGMA user_version=2;",
             ERROR_BADDB);
    if (e != ERROR_SUCCESS) return e;
    // Ids stay unused once used, also those of keys deleted before the move.
    sqlite3_stmt* seq = nullptr;
    rc = sqlite3_prepare_v2(db, "UPDATE sqlite_sequence SET seq=max(seq, ?1) WHERE name='keys'", -1, &seq, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(seq, 1, lastId);
        rc = sqlite3_step(seq);
    }
    sqlite3_finalize(seq);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, ERROR_CANTWRITE);
}

}  // namespace

// The layout is read before anything that can change the file, so another program's
// database is refused as it is. Then WAL mode, and schema, move or default image in one
// write transaction: two processes starting on a fresh root agree on who creates it, and
// the other one sees all of it or nothing.
DWORD OpenAndPrepare(sqlite3* db) {
    Layout layout = Layout::New;
    DWORD e = ReadLayout(db, layout);
    if (e != ERROR_SUCCESS) return e;
    // The default image of a new file is written without waiting for the disk (WAL mode
    // keeps the file whole all the same): lost to a power cut, it is made again at the next
    // open, and the first write that waits (every later one) takes it to the disk with it.
    if ((e = Exec(db,
                  layout == Layout::New ? "PRAGMA foreign_keys=OFF; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
                                        : "PRAGMA foreign_keys=OFF; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL",
                  ERROR_BADDB)) != ERROR_SUCCESS) {
        return e;
    }
    if ((e = Exec(db, "BEGIN IMMEDIATE", ERROR_CANTWRITE)) != ERROR_SUCCESS) return e;
    e = ReadLayout(db, layout);  // again: another process may have made it meanwhile
    if (e == ERROR_SUCCESS && layout == Layout::New) {
        e = Exec(db, kKeysTable, ERROR_CANTWRITE);
        if (e == ERROR_SUCCESS) e = Exec(db, kOtherTables, ERROR_CANTWRITE);
    } else if (e == ERROR_SUCCESS && layout == Layout::V1) {
        e = MigrateFromV1(db);
    }
    if (e == ERROR_SUCCESS) e = PrepareAll(db);
    if (e == ERROR_SUCCESS && layout == Layout::New) {
        RegFile image;
        RegFileError parseError;
        const std::string_view bytes(reinterpret_cast<const char*>(kDefaultDeviceImage), kDefaultDeviceImageSize);
        e = ParseRegFile(bytes, image, parseError) ? ApplyFileLocked(image) : ERROR_BADDB;
    }
    if (e == ERROR_SUCCESS) e = Exec(db, "COMMIT", ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) {
        Exec(db, "ROLLBACK", ERROR_CANTWRITE);
        return e;
    }
    return Exec(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL", ERROR_BADDB);
}

}  // namespace Internal
}  // namespace Platform::RegistryStore
