// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The store's tables and the layouts a file may hold: what an opened file is (new, the first
// layout, the current one, or not ours), the move from the first layout, and the making of a
// new database from the default image: built whole in a scratch file beside it and moved into
// place, or (an empty file found at the path) written into it in one write transaction.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

DWORD ApplyDefaultImage() {
    RegFile image;
    RegFileError parseError;
    const std::string_view bytes(reinterpret_cast<const char*>(kDefaultDeviceImage), kDefaultDeviceImageSize);
    return ParseRegFile(bytes, image, parseError) ? ApplyFileLocked(image) : ERROR_BADDB;
}

// The scratch file of a new database: the path, ".new-" and the building process's id.
constexpr std::string_view kScratchMark = ".new-";

// Scratch files (and their journals) that a process killed while it built left behind.
void SweepDeadScratch(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + std::string(kScratchMark);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name + prefix.size(), &end, 10);
        if (pid <= 0 || end == e->d_name + prefix.size()) continue;
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

// Schema and default image into the scratch file at `scratch`, on g_db (not open otherwise
// while the store's lock is held): no journal and no waits for the disk, since a file that
// is not whole is never moved into place. Left in WAL mode and closed, so that it is whole
// in the one file.
DWORD FillScratch(const std::string& scratch) {
    int rc = sqlite3_open_v2(scratch.c_str(), &g_db.Conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DWORD e = FromSqlite(rc, ERROR_CANTOPEN);
    if (e == ERROR_SUCCESS) {
        sqlite3_extended_result_codes(g_db.Conn, 1);
        e = Exec(g_db.Conn, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; BEGIN",
                 ERROR_CANTWRITE);
    }
    if (e == ERROR_SUCCESS) e = Exec(g_db.Conn, kKeysTable, ERROR_CANTWRITE);
    if (e == ERROR_SUCCESS) e = Exec(g_db.Conn, kOtherTables, ERROR_CANTWRITE);
    if (e == ERROR_SUCCESS) e = PrepareAll(g_db.Conn);
    if (e == ERROR_SUCCESS) e = ApplyDefaultImage();
    if (e == ERROR_SUCCESS) e = Exec(g_db.Conn, "COMMIT", ERROR_CANTWRITE);
    if (e == ERROR_SUCCESS) e = Exec(g_db.Conn, "PRAGMA journal_mode=WAL", ERROR_CANTWRITE);
    CloseDb();  // no WAL was written: nothing to fold in
    return e;
}

}  // namespace

DWORD BuildNewDatabase(const std::string& path) {
    SweepDeadScratch(path);
    const std::string scratch = path + std::string(kScratchMark) + std::to_string(::getpid());
    ::unlink(scratch.c_str());  // this process's own, from an attempt that failed
    // Owner-only from the start; SQLite gives its -wal and -shm files the same mode.
    UniqueFd fd(::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    DWORD e = FillScratch(scratch);
    // The file reaches the disk before its name does: after a power cut the path holds the
    // whole database or nothing (and then the same default image is built at the next open).
    if (e == ERROR_SUCCESS && ::fsync(fd.Get()) != 0) e = ERROR_CANTWRITE;
    fd.Reset();
    if (e == ERROR_SUCCESS) {
        // Never over a file: a process that placed its database first wins, and the other
        // opens that one. Where the file system cannot rename without replacing, a link does
        // the same.
        //
        // The folder is not synced here. Until something is written to the database, losing
        // its name to a power cut loses nothing that the next open does not make again. The
        // first write that waits for the disk, in this process or any other, goes to the WAL,
        // which SQLite creates in this folder and, before that write returns, syncs together
        // with the folder (the first sync of a newly opened WAL syncs its folder too): the
        // name reaches the disk before anything that depends on it is reported durable. A
        // first load that writes its settings would otherwise sync the folder twice.
        int moved = ::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) moved = ::link(scratch.c_str(), path.c_str());
        if (moved != 0 && errno != EEXIST) e = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
    }
    ::unlink(scratch.c_str());  // gone already after a rename; the spare name after a link
    return e;
}

// The layout is read before anything that can change the file, so another program's
// database is refused as it is. Then WAL mode, and schema, move or default image in one
// write transaction: two processes starting on a fresh root agree on who creates it, and
// the other one sees all of it or nothing.
DWORD OpenAndPrepare(sqlite3* db) {
    Layout layout = Layout::New;
    DWORD e = ReadLayout(db, layout);
    if (e != ERROR_SUCCESS) return e;
    // The default image of an empty file found at the path is written without waiting for
    // the disk (WAL mode keeps the file whole all the same): lost to a power cut, it is made
    // again at the next open, and the first write that waits (every later one) takes it to
    // the disk with it.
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
    if (e == ERROR_SUCCESS && layout == Layout::New) e = ApplyDefaultImage();
    if (e == ERROR_SUCCESS) e = Exec(db, "COMMIT", ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) {
        Exec(db, "ROLLBACK", ERROR_CANTWRITE);
        return e;
    }
    return Exec(db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL", ERROR_BADDB);
}

}  // namespace Internal
}  // namespace Platform::RegistryStore
