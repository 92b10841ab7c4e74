// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry's SQLite store: connection, schema, default image and the key and value
// operations, each one statement or one transaction.
//
// Durability: WAL with synchronous=FULL, so a write that returned success survives a power
// loss too (settings are written rarely; losing one silently would be worse than the fsync).
// A process killed in a write leaves the database whole: SQLite's WAL commit is atomic.
#include "Platform/registry/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "Platform/Internal.h"
#include "Runtime/WideString.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Registry.h"

namespace Platform::RegistryStore {
namespace {

// Layout 1 kept each key's whole folded path, so a key's row grew with its depth; layout 2
// keeps its own name and its parent. A layout-1 database is moved once, in one transaction.
constexpr int kSchemaVersion = 2;
constexpr std::int64_t kRootId = 1;
// Change rows kept for the notification threads of all processes; a thread that falls
// further behind resynchronises from the values themselves.
constexpr std::int64_t kChangeWindow = 1024;
// Larger values are not copied into the change log; the notification reads them afresh.
constexpr std::size_t kMaxLoggedData = 4096;
constexpr int kBusyTimeoutMs = 10000;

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

enum Query {
    kBeginWrite,
    kBeginRead,
    kCommit,
    kRollback,
    kKeyExists,
    kFindChild,
    kInsertKey,
    kGetValue,
    kSetValue,
    kDeleteValue,
    kDeleteTree,
    kEnumKey,
    kEnumValue,
    kAddChange,
    kPrune,
    kLastSeq,
    kReadChanges,
    kTreeKeys,
    kKeyValues,
    kKeyById,
    kQueryCount
};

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

// The notify file also carries, at kCounterOffset, a count of the writes committed by
// every process (mapped shared; each writer adds one after its commit, before its call
// returns). While it has not moved, no write has completed since a key was looked up.
constexpr std::size_t kNotifyFileSize = 4096;
constexpr std::size_t kCounterOffset = 64;  // the byte at 0 is the one that writers touch
// Beside it, a count of the writes that may have made or deleted keys (every write but a
// value's set or delete): while it has not moved, every key is where it was.
constexpr std::size_t kKeyCounterOffset = 72;

// Answers of lately done reads, valid while the count they were read at has not moved: a
// read found here touches no database at all. Every write that commits, by any process,
// moves the counts that its change concerns, so an entry is never older than the last
// completed write that could have changed it.
template <typename Entry>
struct StampedCache {
    static constexpr std::size_t kSize = 16;
    bool Valid = false;
    std::uint64_t Stamp = 0;  // the count the entries hold at
    std::size_t Count = 0, Next = 0;
    Entry Entries[kSize];

    template <typename Match>
    const Entry* Find(std::uint64_t writes, Match match) const {
        if (!Valid || Stamp != writes) return nullptr;
        for (std::size_t i = 0; i < Count; ++i) {
            if (match(Entries[i])) return &Entries[i];
        }
        return nullptr;
    }
    // The slot for an answer read at `writes` (counted before its read began). Entries keep
    // their strings' room, so that refilling the cache after a write allocates nothing.
    Entry& Add(std::uint64_t writes) {
        if (!Valid || Stamp != writes) {
            Count = Next = 0;
            Stamp = writes;
            Valid = true;
        }
        Entry& e = Entries[Next];
        Next = (Next + 1) % kSize;
        Count = std::max(Count, Next == 0 ? kSize : Next);
        return e;
    }
};

// A key opened from HKEY_LOCAL_MACHINE, by folded path, or the fact that there is none, at
// the count of key writes: a GetRegDword-shaped read opens its key without a read
// transaction (also after values have been written), and an open of a key that is not there
// (a setting never written) does not look for it again.
struct KeyEntry {
    std::string Fold;
    std::int64_t Id = 0;
    bool Found = false;
};

// A small value of a key (or the fact that the key has no such value), at the count of all
// writes.
constexpr std::size_t kMaxCachedData = 32;
struct ValueEntry {
    std::int64_t KeyId = 0;
    std::string Fold;
    bool Found = false;
    DWORD Type = 0;
    std::size_t Size = 0;
    BYTE Data[kMaxCachedData] = {};
};

struct Db {
    sqlite3* Conn = nullptr;
    sqlite3_stmt* Stmt[kQueryCount] = {};
    int NotifyFd = -1;
    void* NotifyMap = nullptr;
    std::atomic<std::uint64_t>* Writes = nullptr;     // in NotifyMap
    std::atomic<std::uint64_t>* KeyWrites = nullptr;  // in NotifyMap
    StampedCache<KeyEntry> Keys;
    StampedCache<ValueEntry> Values;
    std::string Path;
    std::string NotifyPath;
    std::uint64_t Generation = 0;
    dev_t Device = 0;  // the file opened, to see when it is removed or replaced
    ino_t Inode = 0;
};

std::mutex g_mutex;
Db g_db;  // guarded by g_mutex
std::atomic<std::uint64_t> g_generation{1};

// The calling thread's write batch (RegBeginWriteBatch). While one is open the thread holds
// g_mutex and the database's write transaction, and cannot be cancelled.
struct Batch {
    int Depth = 0;                            // 0: no batch
    bool Abandoned = false;                   // closed without its commit (by an inner one, too)
    bool Notify = false;                      // a change that watchers are told of was written
    bool Began = false;                       // its transaction is open (from its first write on)
    int CancelState = PTHREAD_CANCEL_ENABLE;  // to restore at the close
    std::uint64_t Generation = 0;
};
// Trivially destructible on purpose: a thread_local with a destructor registers it at the
// thread's first use, under the dynamic loader's lock, which a thread joined from a library's
// unload (the notification thread) would then wait for.
thread_local Batch t_batch;
static_assert(std::is_trivially_destructible_v<Batch>);

bool InBatch() { return t_batch.Depth > 0; }

// g_mutex for one call, unless the thread's batch holds it already.
class StoreLock {
  public:
    StoreLock() {
        if (!InBatch()) lock_.emplace(g_mutex);
    }

  private:
    std::optional<GuardedLock> lock_;
};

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

// One use of a prepared statement: bindings, steps, and a reset at the end of the scope.
class Use {
  public:
    explicit Use(Query q) : s_(g_db.Stmt[q]) {}
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Int(int i, std::int64_t v) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Use& Text(int i, std::string_view v) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    Use& Blob(int i, const void* p, std::size_t n) {
        if (rc_ != SQLITE_OK) return *this;
        rc_ = n == 0 ? sqlite3_bind_zeroblob(s_, i, 0) : sqlite3_bind_blob64(s_, i, p, n, SQLITE_STATIC);
        return *this;
    }
    Use& Null(int i) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(s_, i);
        return *this;
    }
    int Step() { return rc_ != SQLITE_OK ? rc_ : sqlite3_step(s_); }

    std::int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
    bool ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::string ColText(int c) const {
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }
    const BYTE* ColBlob(int c, std::size_t& n) const {
        const void* p = sqlite3_column_blob(s_, c);
        n = static_cast<std::size_t>(sqlite3_column_bytes(s_, c));
        return static_cast<const BYTE*>(p);
    }

  private:
    sqlite3_stmt* s_;
    int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows.
DWORD Run(Use& u, DWORD fallback) {
    const int rc = u.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : FromSqlite(rc, fallback);
}

DWORD Exec(sqlite3* db, const char* sql, DWORD fallback) {
    return FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), fallback);
}

// A transaction; in a write batch, one write of the batch's transaction, in a savepoint of its
// own: a write that fails is undone alone, as a transaction of its own would be.
class Txn {
  public:
    ~Txn() {
        if (savepoint_) {
            Exec(g_db.Conn, "ROLLBACK TO batch_write; RELEASE batch_write", ERROR_CANTWRITE);
        } else if (open_) {
            Use u(kRollback);
            u.Step();
        }
    }
    DWORD Begin(bool write) {
        if (InBatch() && t_batch.Began) {
            // The batch's transaction ends with the connection it began on.
            if (g_db.Conn == nullptr || g_db.Generation != t_batch.Generation ||
                sqlite3_get_autocommit(g_db.Conn) != 0) {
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
    DWORD Commit() {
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

  private:
    DWORD Savepoint() {
        const DWORD e = Exec(g_db.Conn, "SAVEPOINT batch_write", ERROR_CANTWRITE);
        savepoint_ = e == ERROR_SUCCESS;
        return e;
    }

    bool open_ = false;
    bool savepoint_ = false;
};

void CloseDb() {
    for (sqlite3_stmt*& s : g_db.Stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    if (g_db.Conn != nullptr) sqlite3_close_v2(g_db.Conn);
    g_db.Conn = nullptr;
    if (g_db.NotifyFd >= 0) ::close(g_db.NotifyFd);
    g_db.NotifyFd = -1;
    if (g_db.NotifyMap != nullptr) ::munmap(g_db.NotifyMap, kNotifyFileSize);
    g_db.NotifyMap = nullptr;
    g_db.Writes = nullptr;
    g_db.KeyWrites = nullptr;
    g_db.Keys.Valid = false;
    g_db.Values.Valid = false;
}

DWORD ApplyFileLocked(const RegFile& file);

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

DWORD PrepareAll(sqlite3* db) {
    for (int q = 0; q < kQueryCount; ++q) {
        const int rc = sqlite3_prepare_v3(db, kSql[q], -1, SQLITE_PREPARE_PERSISTENT, &g_db.Stmt[q], nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    }
    return ERROR_SUCCESS;
}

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

// Maps the write count; without it (an old, short notify file that cannot be grown, say)
// every open reads the database.
void MapWriteCount() {
    struct stat st {};
    if (::fstat(g_db.NotifyFd, &st) != 0) return;
    if (static_cast<std::size_t>(st.st_size) < kNotifyFileSize && ::ftruncate(g_db.NotifyFd, kNotifyFileSize) != 0)
        return;
    void* map = ::mmap(nullptr, kNotifyFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, g_db.NotifyFd, 0);
    if (map == MAP_FAILED) return;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared between processes");
    g_db.NotifyMap = map;
    g_db.Writes = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(map) + kCounterOffset);
    g_db.KeyWrites = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(map) + kKeyCounterOffset);
}

DWORD OpenOnce() {
    const std::string root = GetDeviceRootPath();
    if (root.empty()) return ERROR_ACCESS_DENIED;  // no root, or one refused
    const std::string path = root + "/registry.db";
    // Owner-only from the start; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    struct stat st {};
    const int statted = ::fstat(fd, &st);
    ::close(fd);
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
        g_db.NotifyFd = ::open(g_db.NotifyPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (g_db.NotifyFd < 0) e = ERROR_CANTOPEN;
        if (e == ERROR_SUCCESS) MapWriteCount();
    }
    g_db.Device = st.st_dev;
    g_db.Inode = st.st_ino;
    return e;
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

// What a write may have changed, for the counts that it moves.
enum class Changed { Values, Keys };

// Moves the counts of a write (see BeginWrite): the answers that any process keeps from
// before are stale (the keys found, only when the write may make or delete keys).
void CountWrite(Changed changed) {
    if (changed == Changed::Keys && g_db.KeyWrites != nullptr) g_db.KeyWrites->fetch_add(1, std::memory_order_acq_rel);
    if (g_db.Writes != nullptr) g_db.Writes->fetch_add(1, std::memory_order_acq_rel);
}

// A write transaction, counted as soon as it holds the write lock and once more after its
// commit: answers read before it began are stale from the first count on, and answers read
// while it wrote from the second. A writer killed between its commit and the second count
// leaves stale only what another process read in the meantime.
DWORD BeginWrite(Txn& txn, Changed changed) {
    const DWORD e = txn.Begin(true);
    if (e == ERROR_SUCCESS) CountWrite(changed);
    return e;
}

// The write counted, and the notification threads of every process woken (inotify on the
// notify file).
void TouchNotifyFile(Changed changed) {
    CountWrite(changed);
    if (g_db.NotifyFd >= 0) {
        const char b = '\n';
        [[maybe_unused]] const ssize_t n = ::pwrite(g_db.NotifyFd, &b, 1, 0);
    }
}

// Opens the database and checks that the key belongs to it.
DWORD Ready(const KeyInfo& key) {
    const DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    if (key.Generation != 0 && key.Generation != g_db.Generation) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

DWORD KeyExists(std::int64_t id) {
    if (id == kRootId) return ERROR_SUCCESS;
    Use u(kKeyExists);
    const int rc = u.Int(1, id).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    return FromSqlite(rc, ERROR_CANTREAD);
}

DWORD FindChild(std::int64_t parent, std::string_view nameFold, std::int64_t& id) {
    Use u(kFindChild);
    const int rc = u.Int(1, parent).Text(2, nameFold).Step();
    if (rc == SQLITE_ROW) {
        id = u.ColInt(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc, ERROR_CANTREAD);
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
    const std::int64_t seq = sqlite3_last_insert_rowid(g_db.Conn);
    if (seq % 64 == 0) {
        Use u(kPrune);
        u.Int(1, seq - kChangeWindow);
        return Run(u, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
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
        id = sqlite3_last_insert_rowid(g_db.Conn);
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
    if (sqlite3_changes(g_db.Conn) == 0) return ERROR_FILE_NOT_FOUND;
    return AddChange(Change::Kind::DeleteValue, keyFold, &fold, nullptr, 0);
}

DWORD DeleteTreeLocked(std::int64_t id, const std::string& fold) {
    Use u(kDeleteTree);
    u.Int(1, id);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) return e;
    return AddChange(Change::Kind::DeleteKey, fold, nullptr, nullptr, 0);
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

// A key's path with the names' own case, from its ancestors.
DWORD DisplayPath(std::int64_t id, std::u16string& path) {
    std::vector<std::u16string> names;
    for (int depth = 0; id != kRootId; ++depth) {
        if (depth > static_cast<int>(REG_MAX_KEY_DEPTH)) return ERROR_BADDB;  // a cycle: not a tree
        Use u(kKeyById);
        const int rc = u.Int(1, id).Step();
        if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_BADDB : FromSqlite(rc, ERROR_CANTREAD);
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
    if (rc == SQLITE_ROW) {
        std::size_t n = 0;
        const BYTE* p = u.ColBlob(1, n);
        exists = true;
        data.assign(p, p + n);
    } else if (rc != SQLITE_DONE) {
        return FromSqlite(rc, ERROR_CANTREAD);
    }
    return txn.Commit();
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

// A small value's answer (or its absence), read at `writes`.
void Remember(std::uint64_t writes, std::int64_t keyId, std::string_view fold, bool found, DWORD type,
              const BYTE* bytes, std::size_t size) {
    ValueEntry& v = g_db.Values.Add(writes);
    v.KeyId = keyId;
    v.Fold.assign(fold);
    v.Found = found;
    v.Type = type;
    v.Size = size;
    if (size > 0) std::memcpy(v.Data, bytes, size);
}

}  // namespace

KeyInfo RootKey() { return KeyInfo{kRootId, std::string(), 0}; }

void AppendFold(std::string& out, std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::uint32_t c = name[i];
        if (c >= u'A' && c <= u'Z') c += 32;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size()) {  // names are checked: pairs are whole
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00u);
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
    if (rc == SQLITE_DONE) {
        // The key itself may be gone (then the count has moved since it was opened).
        if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
        if (cacheable) Remember(writes, key.Id, fold, false, 0, nullptr, 0);
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) return FromSqlite(rc, ERROR_CANTREAD);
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
    if (rc == SQLITE_ROW) {
        name = Utf8ToWide(u.ColText(0));
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
    e = KeyExists(key.Id);
    return e == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : e;
}

DWORD EnumValue(const KeyInfo& key, DWORD index, std::u16string& name, DWORD& type, std::vector<BYTE>& data) {
    StoreLock lock;
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Use u(kEnumValue);
    const int rc = u.Int(1, key.Id).Int(2, index).Step();
    if (rc == SQLITE_ROW) {
        name = Utf8ToWide(u.ColText(0));
        type = static_cast<DWORD>(u.ColInt(1));
        std::size_t n = 0;
        const BYTE* p = u.ColBlob(2, n);
        data.assign(p, p + n);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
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

DWORD BeginBatch() {
    if (InBatch()) {
        ++t_batch.Depth;
        return ERROR_SUCCESS;
    }
    // As at any call: a pending forced end lands before anything is taken; from here on it
    // waits for the close.
    if (ForcedEndPending()) LandForcedEnd();
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    g_mutex.lock();  // held to the batch's close
    t_batch.Depth = 1;
    t_batch.Abandoned = false;
    t_batch.Notify = false;
    t_batch.Began = false;
    t_batch.CancelState = cancelState;
    return ERROR_SUCCESS;
}

DWORD EndBatch(bool commit) {
    if (!InBatch()) return ERROR_INVALID_PARAMETER;
    if (!commit) t_batch.Abandoned = true;
    if (--t_batch.Depth > 0) return ERROR_SUCCESS;
    DWORD e = ERROR_SUCCESS;
    const bool ours = t_batch.Began && g_db.Conn != nullptr && g_db.Generation == t_batch.Generation &&
                      sqlite3_get_autocommit(g_db.Conn) == 0;
    if (e == ERROR_SUCCESS && t_batch.Began && !ours) e = ERROR_INVALID_HANDLE;  // the database was closed under it
    if (e == ERROR_SUCCESS && ours && !t_batch.Abandoned) {
        Use u(kCommit);
        e = Run(u, ERROR_CANTWRITE);
    }
    if (!t_batch.Began) {
        // Nothing was written.
    } else if (e == ERROR_SUCCESS && !t_batch.Abandoned) {
        if (t_batch.Notify) {
            TouchNotifyFile(Changed::Keys);
        } else {
            CountWrite(Changed::Keys);
        }
    } else {
        if (ours && sqlite3_get_autocommit(g_db.Conn) == 0) {
            Use u(kRollback);
            u.Step();
        }
        // This process's answers may have been read from writes that are gone now.
        g_db.Keys.Valid = false;
        g_db.Values.Valid = false;
        CountWrite(Changed::Keys);
    }
    const int cancelState = t_batch.CancelState;
    t_batch.Abandoned = false;
    t_batch.Notify = false;
    t_batch.Began = false;
    g_mutex.unlock();
    pthread_setcancelstate(cancelState, nullptr);
    return e;
}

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
        while ((rc = u.Step()) == SQLITE_ROW) {
            index.emplace(u.ColInt(0), rows.size());
            if (!u.ColNull(1)) parents.emplace_back(u.ColInt(1), rows.size());
            rows.push_back(Row{u.ColInt(0), u.ColText(2), u.ColText(3), {}});
        }
        if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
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
        while ((rc = v.Step()) == SQLITE_ROW) {
            RegFileValue value;
            value.Name = Utf8ToWide(v.ColText(0));
            value.Type = static_cast<DWORD>(v.ColInt(1));
            std::size_t n = 0;
            const BYTE* p = v.ColBlob(2, n);
            value.Data.assign(p, p + n);
            k.Values.push_back(std::move(value));
        }
        if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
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
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
    seq = rc == SQLITE_ROW ? u.ColInt(0) : 0;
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
        while ((rc = u.Step()) == SQLITE_ROW) {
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
        if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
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
