// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The store's one connection per process on <device root>/registry.db: opening it (waiting
// while another process makes or recovers the file), the prepared statements and their uses,
// transactions (and a write batch's savepoints), closing it, and the replaced-database rule:
// a file removed or replaced under an open connection closes it, and the next call opens the
// file now there.
//
// Durability: WAL with synchronous=FULL, so a write that returned success survives a power
// loss too (settings are written rarely; losing one silently would be worse than the fsync).
// A process killed in a write leaves the database whole: SQLite's WAL commit is atomic.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Platform/ErrnoMap.h"
#include "Platform/registry/StoreInternal.h"
#include "dormivo/DeviceRoot.h"

namespace Platform::RegistryStore {
inline namespace Internal {

static_assert(kRow == SQLITE_ROW && kDone == SQLITE_DONE && SQLITE_OK == 0);

namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSql[kQueryCount] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT id FROM keys WHERE parent=?1 AND name_fold=?2",
    "INSERT INTO keys(parent, name, name_fold) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM vals WHERE key=?1 AND name_fold=?2",
    ("INSERT INTO vals(key, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
     "ON CONFLICT(key, name_fold) DO UPDATE SET type=excluded.type, data=excluded.data"),
    "DELETE FROM vals WHERE key=?1 AND name_fold=?2",
    ("WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
     "DELETE FROM keys WHERE id IN sub"),
    "SELECT name FROM keys WHERE parent=?1 ORDER BY name_fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name_fold LIMIT 1 OFFSET ?2",
    "INSERT INTO changes(kind, path_fold, value_fold, data) VALUES(?1, ?2, ?3, ?4)",
    "DELETE FROM changes WHERE seq<=?1",
    "SELECT seq FROM sqlite_sequence WHERE name='changes'",
    "SELECT seq, kind, path_fold, value_fold, data FROM changes WHERE seq>?1 ORDER BY seq LIMIT 256",
    ("WITH RECURSIVE sub(id, parent, name, name_fold) AS (SELECT id, parent, name, name_fold FROM keys WHERE id=?1 "
     "UNION ALL SELECT k.id, k.parent, k.name, k.name_fold FROM keys k JOIN sub ON k.parent=sub.id) "
     "SELECT id, parent, name, name_fold FROM sub"),
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name_fold",
    "SELECT parent, name FROM keys WHERE id=?1",
};

// True when the file at path is one that this process has open.
bool OpenInThisProcess(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return false;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        struct stat st {};
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

DWORD OpenOnce() {
    const std::string root = GetDeviceRootPath();
    if (root.empty()) return ERROR_ACCESS_DENIED;  // no root, or one refused
    const std::string path = root + "/registry.db";
    struct stat there {};
    if (::stat(path.c_str(), &there) != 0 && errno == ENOENT) {
        const DWORD built = BuildNewDatabase(path);
        if (built != ERROR_SUCCESS) return built;
    }
    // Owner-only from the start; SQLite gives its -wal and -shm files the same mode.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return Platform::LastErrorFromErrno(errno, Platform::CallFamily::RegistryFile);
    struct stat st {};
    const int statted = ::fstat(fd.Get(), &st);
    fd.Reset();
    if (statted != 0) return ERROR_CANTOPEN;

    const int rc = sqlite3_open_v2(path.c_str(), &g_db.Conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DWORD e = FromSqlite(rc, ERROR_CANTOPEN);
    if (e == ERROR_SUCCESS) {
        sqlite3_extended_result_codes(g_db.Conn, 1);
        sqlite3_busy_timeout(g_db.Conn, kBusyTimeoutMs);
        e = OpenAndPrepare(g_db.Conn);
    }
    if (e == ERROR_SUCCESS) {
        g_db.Path = path;
        g_db.NotifyPath = path + "-notify";
        g_db.NotifyFd.Reset(::open(g_db.NotifyPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!g_db.NotifyFd) e = ERROR_CANTOPEN;
        if (e == ERROR_SUCCESS) MapWriteCount();
    }
    g_db.Device = st.st_dev;
    g_db.Inode = st.st_ino;
    return e;
}

}  // namespace

std::mutex g_mutex;
Db g_db;  // guarded by g_mutex
std::atomic<std::uint64_t> g_generation{1};

DWORD FromSqlite(int rc, DWORD fallback) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_BUSY;
        case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case SQLITE_FULL: return ERROR_DISK_FULL;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
        case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ERROR_BADDB;
        case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
        default: return fallback;
    }
}

Use::~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

Use& Use::Int(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
}
Use& Use::Text(int i, std::string_view v) {
    if (rc_ == SQLITE_OK)
        rc_ = sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
}
Use& Use::Blob(int i, const void* p, std::size_t n) {
    if (rc_ != SQLITE_OK) return *this;
    rc_ = n == 0 ? sqlite3_bind_zeroblob(s_, i, 0) : sqlite3_bind_blob64(s_, i, p, n, SQLITE_STATIC);
    return *this;
}
Use& Use::Null(int i) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(s_, i);
    return *this;
}
int Use::Step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }

std::int64_t Use::ColInt(int c) const { return sqlite3_column_int64(s_, c); }
bool Use::ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
std::string Use::ColText(int c) const {
    const unsigned char* t = sqlite3_column_text(s_, c);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
             : std::string();
}
const BYTE* Use::ColBlob(int c, std::size_t& n) const {
    const void* p = sqlite3_column_blob(s_, c);
    n = static_cast<std::size_t>(sqlite3_column_bytes(s_, c));
    return static_cast<const BYTE*>(p);
}

// Runs a statement that returns no rows.
DWORD Run(Use& u, DWORD fallback) {
    const int rc = u.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : FromSqlite(rc, fallback);
}

DWORD Exec(sqlite3* db, const char* sql, DWORD fallback) {
    return FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), fallback);
}

Txn::~Txn() {
    if (savepoint_) {
        Exec(g_db.Conn, "ROLLBACK TO batch_write; RELEASE batch_write", ERROR_CANTWRITE);
    } else if (open_) {
        Use u(kRollback);
        u.Step();
    }
}

DWORD Txn::Begin(bool write) {
    if (InBatch() && t_batch.Began) {
        // The batch's transaction ends with the connection it began on.
        if (g_db.Conn == nullptr || g_db.Generation != t_batch.Generation || sqlite3_get_autocommit(g_db.Conn) != 0) {
            return ERROR_INVALID_HANDLE;
        }
        return write ? Savepoint() : ERROR_SUCCESS;
    }
    if (InBatch() && write) {
        // The batch's first write begins its transaction (waiting for the write lock up
        // to the busy time-out); the batch commits it.
        Use u(kBeginWrite);
        const DWORD e = Run(u, ERROR_CANTWRITE);
        if (e != ERROR_SUCCESS) return e;
        t_batch.Began = true;
        t_batch.Generation = g_db.Generation;
        return Savepoint();
    }
    Use u(write ? kBeginWrite : kBeginRead);
    const DWORD e = Run(u, write ? ERROR_CANTWRITE : ERROR_CANTREAD);
    open_ = e == ERROR_SUCCESS;
    return e;
}

DWORD Txn::Commit() {
    if (savepoint_) {
        const DWORD e = Exec(g_db.Conn, "RELEASE batch_write", ERROR_CANTWRITE);
        if (e == ERROR_SUCCESS) savepoint_ = false;
        return e;
    }
    if (!open_) return ERROR_SUCCESS;  // a read in the batch's transaction
    Use u(kCommit);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e == ERROR_SUCCESS) open_ = false;
    return e;
}

DWORD Txn::Savepoint() {
    const DWORD e = Exec(g_db.Conn, "SAVEPOINT batch_write", ERROR_CANTWRITE);
    savepoint_ = e == ERROR_SUCCESS;
    return e;
}

std::int64_t LastInsertId() { return sqlite3_last_insert_rowid(g_db.Conn); }
int RowsChanged() { return sqlite3_changes(g_db.Conn); }
bool InTransaction() { return g_db.Conn != nullptr && sqlite3_get_autocommit(g_db.Conn) == 0; }

DWORD PrepareAll(sqlite3* db) {
    for (int q = 0; q < kQueryCount; ++q) {
        const int rc = sqlite3_prepare_v3(db, kSql[q], -1, SQLITE_PREPARE_PERSISTENT, &g_db.Stmt[q], nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    }
    return ERROR_SUCCESS;
}

void CloseDb() {
    for (sqlite3_stmt*& s : g_db.Stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    if (g_db.Conn != nullptr) sqlite3_close_v2(g_db.Conn);
    g_db.Conn = nullptr;
    g_db.NotifyFd.Reset();
    UnmapWriteCount();
}

DWORD OpenLocked() {
    if (g_db.Conn != nullptr) return ERROR_SUCCESS;
    // A busy database waits as any write does, also where SQLite reports it at once (while
    // another process turns a new file to WAL mode, or recovers its WAL index).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        const DWORD e = OpenOnce();
        if (e == ERROR_SUCCESS) break;
        CloseDb();  // nothing cached: the next call tries again
        if (e != ERROR_BUSY || std::chrono::steady_clock::now() >= deadline) return e;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    g_db.Generation = g_generation.load();
    return ERROR_SUCCESS;
}

// Opens the database and checks that the key belongs to it.
DWORD Ready(const KeyInfo& key) {
    const DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    if (key.Generation != 0 && key.Generation != g_db.Generation) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

}  // namespace Internal

bool WriteUnderWayElsewhere() {
    StoreLock lock;
    if (OpenLocked() != ERROR_SUCCESS) return false;
    // This thread's own batch holds the lock (or will take it at its first write).
    if (InTransaction()) return false;
    sqlite3_busy_timeout(g_db.Conn, 0);
    const int rc = sqlite3_exec(g_db.Conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(g_db.Conn, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(g_db.Conn, kBusyTimeoutMs);
    return (rc & 0xFF) == SQLITE_BUSY;
}

bool ReplacedUnderUs() {
    StoreLock lock;
    if (g_db.Conn == nullptr) return false;
    struct stat st {};
    if (::stat(g_db.Path.c_str(), &st) == 0 && st.st_dev == g_db.Device && st.st_ino == g_db.Inode) return false;
    // The -wal and -shm files beside the path are the old database's while this process,
    // connected to it, has those very files open: a database that replaces it must not
    // meet them (SQLite would lay the old WAL over the new file). Ones that another process
    // made for the new file are left alone.
    const std::string wal = g_db.Path + "-wal", shm = g_db.Path + "-shm";
    const bool oldWal = OpenInThisProcess(wal), oldShm = OpenInThisProcess(shm);
    CloseDb();
    if (oldWal) ::unlink(wal.c_str());
    if (oldShm) ::unlink(shm.c_str());
    g_generation.fetch_add(1);
    return true;
}

}  // namespace Platform::RegistryStore

namespace Platform {

void CloseRegistry() {
    {
        RegistryStore::StoreLock lock;
        RegistryStore::CloseDb();
        RegistryStore::g_generation.fetch_add(1);
    }
    RegistryRootChanged();
}

}  // namespace Platform
