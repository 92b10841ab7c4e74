// The registry's SQLite store: connection, schema, default image and the key and value
// operations, each one statement or one transaction.
//
// Durability: WAL with synchronous=FULL, so a write that returned success survives a power
// loss too (settings are written rarely; losing one silently would be worse than the fsync).
// A process killed in a write leaves the database whole: SQLite's WAL commit is atomic.
#include "Platform/RegistryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/DeviceRoot.h"
#include "Platform/Internal.h"
#include "Platform/Registry.h"
#include "Runtime/WideString.h"

namespace Platform::RegistryStore {
namespace {

constexpr int kSchemaVersion = 1;
// The row that kSchema inserts with an explicit id. KeyExists answers for it without a query and
// DisplayPath stops climbing there, so its id must stay fixed.
constexpr std::int64_t kRootId = 1;
// Change rows kept for the notification threads of all processes; a thread that falls
// further behind resynchronises from the values themselves.
constexpr std::int64_t kChangeWindow = 1024;
// Larger values are not copied into the change log; the notification reads them afresh.
constexpr std::size_t kMaxLoggedData = 4096;
// How long SQLite waits for another process's lock before a statement ends in ERROR_BUSY. The
// calling thread holds g_mutex meanwhile, so the store's other callers in this process wait as
// well.
constexpr int kBusyTimeoutMs = 10000;

// path_fold holds the whole folded path, so any key is found by one index lookup, and the root is
// the empty path. parent is a plain number without a foreign key, so a delete has to cover the
// subkeys by path range; only the values follow by cascade. AUTOINCREMENT on changes keeps the
// last seq in sqlite_sequence even after rows are pruned, which Snapshot relies on.
constexpr const char* kSchema =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a deleted key's handle stays deleted
    "  parent INTEGER,"
    "  name TEXT NOT NULL,"
    "  path_fold TEXT NOT NULL UNIQUE);"
    "CREATE INDEX keys_by_parent ON keys(parent, path_fold);"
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
    "INSERT INTO keys(id, parent, name, path_fold) VALUES(1, NULL, '', '');"
    "PRAGMA user_version=1;";

// Indexes both kSql and Db::Stmt. The order must match kSql line for line, because nothing but the
// position ties a name to its statement.
enum Query {
    kBeginWrite,
    kBeginRead,
    kCommit,
    kRollback,
    kKeyExists,
    kFindKey,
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
    kCurrentByPath,
    kTreeKeys,
    kKeyValues,
    kKeyById,
    kQueryCount
};

// The upsert behind kSetValue leaves the name column alone, so a value keeps the letter case of
// its first write even when it is set again with another spelling. The two range queries exclude
// both bounds and take the key itself through the equality test.
constexpr const char* kSql[kQueryCount] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT id FROM keys WHERE path_fold=?1",
    "INSERT INTO keys(parent, name, path_fold) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM vals WHERE key=?1 AND name_fold=?2",
    ("INSERT INTO vals(key, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
     "ON CONFLICT(key, name_fold) DO UPDATE SET type=excluded.type, data=excluded.data"),
    "DELETE FROM vals WHERE key=?1 AND name_fold=?2",
    "DELETE FROM keys WHERE path_fold=?1 OR (path_fold>?2 AND path_fold<?3)",
    "SELECT name FROM keys WHERE parent=?1 ORDER BY path_fold LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name_fold LIMIT 1 OFFSET ?2",
    "INSERT INTO changes(kind, path_fold, value_fold, data) VALUES(?1, ?2, ?3, ?4)",
    "DELETE FROM changes WHERE seq<=?1",
    "SELECT seq FROM sqlite_sequence WHERE name='changes'",
    "SELECT seq, kind, path_fold, value_fold, data FROM changes WHERE seq>?1 ORDER BY seq LIMIT 256",
    "SELECT v.data FROM vals v JOIN keys k ON v.key=k.id WHERE k.path_fold=?1 AND v.name_fold=?2",
    "SELECT id, parent, name, path_fold FROM keys WHERE path_fold=?1 OR (path_fold>?2 AND path_fold<?3)",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY name_fold",
    "SELECT parent, name FROM keys WHERE id=?1",
};

// The one connection of this process with its prepared statements. Generation is the value of
// g_generation when the connection was opened, and it is copied into each KeyInfo handed out.
struct Db {
    sqlite3* Conn = nullptr;
    sqlite3_stmt* Stmt[kQueryCount] = {};
    int NotifyFd = -1;
    std::string NotifyPath;
    std::uint64_t Generation = 0;
};

// The connection is opened with SQLITE_OPEN_NOMUTEX, so this lock is what keeps two threads from
// using it, or one of its shared statements, at the same time.
std::mutex g_mutex;
Db g_db;  // guarded by g_mutex
// Starts at 1 because 0 in a KeyInfo means "belongs to whichever database is open", as in RootKey.
std::atomic<std::uint64_t> g_generation{1};

// Extended result codes are switched on in OpenLocked, so the primary code has to be masked out
// first: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Codes without a case of
// their own become the caller's fallback, which says whether a read or a write failed.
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
    // Borrows the shared statement for this query, so g_mutex must be held and two live Use
    // objects must not name the same query: the second would rebind and reset the first.
    explicit Use(Query q) : s_(g_db.Stmt[q]) {}
    // Without the reset a finished SELECT could hold its read snapshot open. Clearing the bindings
    // drops the pointers into the caller's memory, which may be gone by the next use.
    ~Use() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // The first failed binding sticks in rc_: later bindings are skipped and Step returns that
    // error without running the statement, so a chain needs only one check at its end.
    Use& Int(int i, std::int64_t v) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // SQLITE_STATIC means SQLite does not copy the text, so it must outlive the last Step; callers
    // declare such strings before the Use. An empty view may carry a null pointer, which SQLite
    // would bind as NULL and the NOT NULL columns would reject, hence the "" literal.
    Use& Text(int i, std::string_view v) {
        if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    // A null pointer would bind NULL here too, so empty data goes in as a zero-length blob. That
    // fits the NOT NULL data column, and in the change log it keeps "empty value" apart from NULL,
    // "not logged".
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
    // The text is fetched before its byte count, so that the count is that of the UTF-8 form. NULL
    // comes back as an empty string; where the difference matters, callers ask ColNull.
    std::string ColText(int c) const {
        const unsigned char* t = sqlite3_column_text(s_, c);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s_, c))) : std::string();
    }
    // The pointer belongs to SQLite and holds only until the next step or reset, so callers copy
    // the bytes while the Use is alive. For an empty blob it may be null, with n set to 0.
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

// Rolls back at the end of the scope unless Commit succeeded, so an early return undoes the work.
// A Use declared after the Txn is destroyed before it, so its statement is already reset when the
// rollback runs.
class Txn {
public:
    ~Txn() {
        if (open_) {
            Use u(kRollback);
            u.Step();
        }
    }
    // A write takes SQLite's write lock at once, so what is read inside the transaction cannot be
    // changed by another process before it writes. A read transaction takes its snapshot at its
    // first query, not here.
    DWORD Begin(bool write) {
        Use u(write ? kBeginWrite : kBeginRead);
        const DWORD e = Run(u, write ? ERROR_CANTWRITE : ERROR_CANTREAD);
        open_ = e == ERROR_SUCCESS;
        return e;
    }
    DWORD Commit() {
        Use u(kCommit);
        const DWORD e = Run(u, ERROR_CANTWRITE);
        // After a failed commit open_ stays true, so the destructor still rolls back.
        if (e == ERROR_SUCCESS) open_ = false;
        return e;
    }

private:
    bool open_ = false;
};

// Also cleans up after an open that failed halfway: finalizing a null statement does nothing, and
// each field is tested or reset, so a second call is harmless. The statements go before the
// connection they belong to.
void CloseDb() {
    for (sqlite3_stmt*& s : g_db.Stmt) {
        sqlite3_finalize(s);
        s = nullptr;
    }
    if (g_db.Conn != nullptr) sqlite3_close_v2(g_db.Conn);
    g_db.Conn = nullptr;
    if (g_db.NotifyFd >= 0) ::close(g_db.NotifyFd);
    g_db.NotifyFd = -1;
}

DWORD Exec(sqlite3* db, const char* sql, DWORD fallback) {
    return FromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), fallback);
}

// Declared ahead because OpenAndPrepare writes the default image through it.
DWORD ApplyFileLocked(const RegFile& file);

// Creates the schema when the database is new; refuses a database of another layout.
DWORD InitialiseIfNew(sqlite3* db, bool& created) {
    created = false;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    rc = sqlite3_step(s);
    const int version = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW) return FromSqlite(rc, ERROR_BADDB);
    // This is also the path of a process that waited while another one created the schema: it
    // finds the version set and leaves created false.
    if (version == kSchemaVersion) return ERROR_SUCCESS;
    // SQLite reports 0 for a file that never had a version set, which includes the empty file
    // OpenLocked creates. Such a file must still prove to be empty below.
    if (version != 0) return ERROR_BADDB;  // a newer or foreign layout: leave it alone
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    rc = sqlite3_step(s);
    const int objects = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    // A failed count leaves objects at -1 and is refused here as well.
    if (objects != 0) return ERROR_BADDB;  // some other database: not ours to change
    created = true;
    // The version is set by the schema's last statement, inside the caller's transaction, so a
    // rollback takes back tables and version together.
    return Exec(db, kSchema, ERROR_CANTWRITE);
}

// Runs after the schema exists, since SQLite cannot prepare a statement on a missing table. When
// one fails, those already prepared stay in g_db.Stmt for CloseDb to finalize.
DWORD PrepareAll(sqlite3* db) {
    for (int q = 0; q < kQueryCount; ++q) {
        const int rc = sqlite3_prepare_v3(db, kSql[q], -1, SQLITE_PREPARE_PERSISTENT, &g_db.Stmt[q], nullptr);
        if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_BADDB);
    }
    return ERROR_SUCCESS;
}

// Schema and default image for a new database, in one write transaction, so that two
// processes starting on a fresh root agree on who creates it.
DWORD OpenAndPrepare(sqlite3* db) {
    // These must come before BEGIN: inside a transaction SQLite ignores foreign_keys and will not
    // switch to WAL. foreign_keys counts per connection, so it is set at every open; without it
    // deleting a key would leave its values behind.
    DWORD e = Exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", ERROR_BADDB);
    if (e != ERROR_SUCCESS) return e;
    // Plain Exec rather than Txn, because Txn works with prepared statements and those do not
    // exist yet.
    if ((e = Exec(db, "BEGIN IMMEDIATE", ERROR_CANTWRITE)) != ERROR_SUCCESS) return e;
    bool created = false;
    e = InitialiseIfNew(db, created);
    // Comes before the image, since ApplyFileLocked works through the prepared statements.
    if (e == ERROR_SUCCESS) e = PrepareAll(db);
    if (e == ERROR_SUCCESS && created) {
        RegFile image;
        RegFileError parseError;
        const std::string_view bytes(reinterpret_cast<const char*>(kDefaultDeviceImage), kDefaultDeviceImageSize);
        e = ParseRegFile(bytes, image, parseError) ? ApplyFileLocked(image) : ERROR_BADDB;
    }
    // If the commit fails, the error makes OpenLocked close the connection, which ends the
    // transaction.
    if (e == ERROR_SUCCESS) return Exec(db, "COMMIT", ERROR_CANTWRITE);
    Exec(db, "ROLLBACK", ERROR_CANTWRITE);
    return e;
}

// Opens the database on first use and returns at once while a connection is cached. The caller
// must hold g_mutex.
DWORD OpenLocked() {
    if (g_db.Conn != nullptr) return ERROR_SUCCESS;
    const std::string path = GetDeviceRootPath() + "/registry.db";
    // Owner-only from the start; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    ::close(fd);

    // There is no SQLITE_OPEN_CREATE, because the file was made above with its mode already set.
    // That descriptor is closed before this call, since closing any descriptor of a file drops the
    // process's POSIX locks on it, SQLite's included.
    const int rc = sqlite3_open_v2(path.c_str(), &g_db.Conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DWORD e = FromSqlite(rc, ERROR_CANTOPEN);
    if (e == ERROR_SUCCESS) {
        sqlite3_extended_result_codes(g_db.Conn, 1);
        sqlite3_busy_timeout(g_db.Conn, kBusyTimeoutMs);
        e = OpenAndPrepare(g_db.Conn);
    }
    if (e == ERROR_SUCCESS) {
        g_db.NotifyPath = path + "-notify";
        g_db.NotifyFd = ::open(g_db.NotifyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (g_db.NotifyFd < 0) e = ERROR_CANTOPEN;
    }
    // SQLite usually hands back a connection object even when opening fails, so CloseDb is needed
    // for a failed open too.
    if (e != ERROR_SUCCESS) {
        CloseDb();  // nothing cached: the next call tries again
        return e;
    }
    g_db.Generation = g_generation.load();
    return ERROR_SUCCESS;
}

// Wakes the notification threads of every process (inotify on the notify file).
void TouchNotifyFile() {
    if (g_db.NotifyFd >= 0) {
        // Writing the same byte at offset 0 keeps the file one byte long; the write itself is the
        // signal. Its result is dropped because the change is already committed and cannot be
        // taken back.
        const char b = '\n';
        [[maybe_unused]] const ssize_t n = ::pwrite(g_db.NotifyFd, &b, 1, 0);
    }
}

// Opens the database and checks that the key belongs to it.
DWORD Ready(const KeyInfo& key) {
    const DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    // Row ids mean something only in the database they came from, so a key from before
    // CloseRegistry is refused instead of being matched to an unrelated row. The test follows
    // OpenLocked because that call sets g_db.Generation.
    if (key.Generation != 0 && key.Generation != g_db.Generation) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Tells a deleted key from a read error. The root needs no query: both DeleteKey and
// ApplyFileLocked refuse to delete it.
DWORD KeyExists(std::int64_t id) {
    if (id == kRootId) return ERROR_SUCCESS;
    Use u(kKeyExists);
    const int rc = u.Int(1, id).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    return FromSqlite(rc, ERROR_CANTREAD);
}

// Sets id only when the key is found; on ERROR_FILE_NOT_FOUND the caller's value stays.
DWORD FindKey(std::string_view fold, std::int64_t& id) {
    Use u(kFindKey);
    const int rc = u.Text(1, fold).Step();
    if (rc == SQLITE_ROW) {
        id = u.ColInt(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(rc, ERROR_CANTREAD);
}

// The root's fold is empty and adds no separator: "" and "a" give "a", then "a" and "b" give
// "a\b".
std::string JoinFold(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty()) out += '\\';
    out += name;
    return out;
}

// The folded paths strictly below fold lie between fold + '\' and fold + ']' ('\' + 1).
void SubtreeBounds(const std::string& fold, std::string& low, std::string& high) {
    // For "soft" the bounds are "soft\" and "soft]". "soft\x" lies between them, while "software"
    // lies above because 'w' sorts after ']'. This needs the byte-wise comparison SQLite uses by
    // default. It does not work for the root's empty path, which ExportTree handles itself.
    low = fold + "\\";
    high = fold + "]";
}

// Runs inside the caller's write transaction, so the change row is committed together with the
// change it describes, or not at all.
DWORD AddChange(Change::Kind kind, std::string_view pathFold, const std::string* valueFold, const BYTE* data, std::size_t size) {
    {
        Use u(kAddChange);
        u.Int(1, static_cast<int>(kind)).Text(2, pathFold);
        if (valueFold != nullptr) u.Text(3, *valueFold); else u.Null(3);
        // A Set row with NULL data means the value was too large to log; ReadChanges then looks it
        // up.
        if (kind == Change::Kind::Set && size <= kMaxLoggedData) u.Blob(4, data, size); else u.Null(4);
        const DWORD e = Run(u, ERROR_CANTWRITE);
        if (e != ERROR_SUCCESS) return e;
    }
    // seq is the table's rowid, so this is the number of the row just inserted.
    const std::int64_t seq = sqlite3_last_insert_rowid(g_db.Conn);
    // Pruning only at every 64th row saves a DELETE per write. At seq 2048 rows up to 1024 go and
    // 1024 remain; just before the next pruning, at seq 2111, there are 1087.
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
    // With no parts the result is the base itself and created stays false.
    id = baseId;
    fold = baseFold;
    created = false;
    for (const std::u16string_view part : parts) {
        fold = JoinFold(fold, FoldName(part));
        std::int64_t found = 0;
        DWORD e = FindKey(fold, found);
        if (e == ERROR_SUCCESS) {
            id = found;
            created = false;
            continue;
        }
        // Only a key that is missing is created; any other error must not lead to an insert.
        if (e != ERROR_FILE_NOT_FOUND) return e;
        const std::string name = WideToUtf8(part);
        Use u(kInsertKey);
        u.Int(1, id).Text(2, name).Text(3, fold);
        e = Run(u, ERROR_CANTWRITE);
        if (e != ERROR_SUCCESS) return e;
        // The new row becomes the parent of the next component. Creating a key writes no change
        // row.
        id = sqlite3_last_insert_rowid(g_db.Conn);
        created = true;
    }
    return ERROR_SUCCESS;
}

DWORD SetValueLocked(std::int64_t keyId, const std::string& keyFold, std::u16string_view name, DWORD type,
                     const BYTE* data, std::size_t size) {
    // Both strings are declared before the Use because it binds them without copying. A change row
    // is logged even when the new data equals the old.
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
    // Read before AddChange, whose insert would replace the count. Zero rows deleted means there
    // was no such value, and then no change is logged.
    if (sqlite3_changes(g_db.Conn) == 0) return ERROR_FILE_NOT_FOUND;
    return AddChange(Change::Kind::DeleteValue, keyFold, &fold, nullptr, 0);
}

// Deletes the key and everything below it in one statement, but logs one row, for the top path
// only. Callers check first that the key exists, since deleting nothing would be logged just the
// same.
DWORD DeleteTreeLocked(const std::string& fold) {
    std::string low, high;
    SubtreeBounds(fold, low, high);
    Use u(kDeleteTree);
    u.Text(1, fold).Text(2, low).Text(3, high);
    const DWORD e = Run(u, ERROR_CANTWRITE);
    if (e != ERROR_SUCCESS) return e;
    return AddChange(Change::Kind::DeleteKey, fold, nullptr, nullptr, 0);
}

// Needs an open write transaction. Entries apply in file order, so a file can delete a key and
// then build it anew. On an error the earlier entries are already written, and the caller has to
// roll back.
DWORD ApplyFileLocked(const RegFile& file) {
    for (const RegFileKey& key : file.Keys) {
        std::vector<std::u16string_view> parts;
        if (SplitRegistryPath(key.Path, parts) != RegNameProblem::None) return ERROR_INVALID_PARAMETER;
        std::string fold;
        for (const auto part : parts) fold = JoinFold(fold, FoldName(part));
        if (key.Delete) {
            if (parts.empty()) return ERROR_ACCESS_DENIED;
            std::int64_t id = 0;
            DWORD e = FindKey(fold, id);
            if (e == ERROR_FILE_NOT_FOUND) continue;  // deleting what is not there is no error
            if (e == ERROR_SUCCESS) e = DeleteTreeLocked(fold);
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
                // A file may delete a value that is not there, whereas DeleteValue reports it to
                // its caller.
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
    // Climbs from the key to the root through the parent ids, collecting names leaf first, and
    // then joins them in reverse.
    std::vector<std::u16string> names;
    for (int depth = 0; id != kRootId; ++depth) {
        if (depth > 100000) return ERROR_BADDB;  // a cycle: not a tree
        Use u(kKeyById);
        const int rc = u.Int(1, id).Step();
        // A missing ancestor means a damaged tree. A NULL parent below the root ends here too: it
        // reads as 0, and no key has that id.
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

// Splits "a\b" into "a" and "b", and the root's empty path into nothing, so the root sorts before
// all other keys.
std::vector<std::string> SplitFold(const std::string& fold) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= fold.size() && !fold.empty()) {
        const std::size_t slash = fold.find('\\', start);
        out.push_back(fold.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

// Needs no open database, and with generation 0 it stays usable after CloseRegistry.
KeyInfo RootKey() { return KeyInfo{kRootId, std::string(), 0}; }

// Folds only the ASCII letters, so "Ab" and "aB" are one name while "Ä" and "ä" are two. Stored
// path_fold and name_fold columns hold the result, so another rule here would no longer find the
// names already written.
std::string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return WideToUtf8(folded);
}

// Touches no database, so callers check a path before they take the lock. An empty component gets
// an error code of its own; other bad names are invalid parameters.
DWORD FoldPath(std::string_view baseFold, std::u16string_view subKey, std::string& fold,
               std::vector<std::u16string_view>* components) {
    std::vector<std::u16string_view> parts;
    const RegNameProblem p = SplitRegistryPath(subKey, parts);
    if (p == RegNameProblem::EmptyComponent) return ERROR_BAD_PATHNAME;
    if (p != RegNameProblem::None) return ERROR_INVALID_PARAMETER;
    fold = baseFold;
    for (const auto part : parts) fold = JoinFold(fold, FoldName(part));
    if (components != nullptr) *components = std::move(parts);
    return ERROR_SUCCESS;
}

DWORD CheckValueName(std::u16string_view name) {
    return CheckRegistryValueName(name) == RegNameProblem::None ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD OpenKey(const KeyInfo& base, std::u16string_view subKey, KeyInfo& out) {
    std::string fold;
    DWORD e = FoldPath(base.PathFold, subKey, fold);
    if (e != ERROR_SUCCESS) return e;
    GuardedLock lock(g_mutex);
    if ((e = Ready(base)) != ERROR_SUCCESS) return e;
    // Below a deleted key nothing opens, even when a key of that path was made again.
    if ((e = KeyExists(base.Id)) != ERROR_SUCCESS) return e;
    std::int64_t id = base.Id;
    // fold begins with the base's path, so equal lengths mean an empty subKey, and the base's own
    // id stands without a lookup.
    if (fold.size() != base.PathFold.size() && (e = FindKey(fold, id)) != ERROR_SUCCESS) return e;
    out = KeyInfo{id, fold, g_db.Generation};
    return ERROR_SUCCESS;
}

// One write transaction below an open key, which must still exist when it begins; watchers
// are told after the commit when the work changed what they may watch.
template <typename Work>
DWORD WriteTransaction(const KeyInfo& key, bool notify, Work work) {
    // The lock is declared before the Txn and so is released after it: a rollback still runs under
    // the mutex.
    GuardedLock lock(g_mutex);
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    Txn txn;
    if ((e = txn.Begin(true)) != ERROR_SUCCESS) return e;
    // Checked inside the transaction, where no other process can delete the key any more before
    // the work is done.
    if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
    if ((e = work()) != ERROR_SUCCESS) return e;
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    // Only after the commit, so that a woken thread finds the new rows.
    if (notify) TouchNotifyFile();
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
    // No notification, because EnsurePath logs no change for a new key.
    const DWORD written = WriteTransaction(base, false, [&] {
        const DWORD ensured = EnsurePath(base.Id, base.PathFold, parts, id, fold, created);
        // Filled in here because g_db.Generation may be read only under the lock, which is gone
        // once WriteTransaction returns. The caller's out is set after the commit, so it never
        // names a key that was rolled back.
        made = KeyInfo{id, fold, g_db.Generation};
        return ensured;
    });
    if (written != ERROR_SUCCESS) return written;
    disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    out = made;
    return ERROR_SUCCESS;
}

// With a null data pointer this only reports type and size. When data is given, cbData must be
// given too, since it holds the buffer's capacity.
DWORD QueryValue(const KeyInfo& key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* cbData) {
    DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    const std::string fold = FoldName(name);
    GuardedLock lock(g_mutex);
    if ((e = Ready(key)) != ERROR_SUCCESS) return e;
    Use u(kGetValue);
    const int rc = u.Int(1, key.Id).Text(2, fold).Step();
    // No row can mean a missing value or a deleted key; the second query tells which.
    if (rc == SQLITE_DONE) {
        e = KeyExists(key.Id);
        return e == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : e;
    }
    if (rc != SQLITE_ROW) return FromSqlite(rc, ERROR_CANTREAD);
    std::size_t size = 0;
    const BYTE* bytes = u.ColBlob(1, size);
    if (type != nullptr) *type = static_cast<DWORD>(u.ColInt(0));
    if (data != nullptr) {
        // With 8 bytes stored and a buffer of 4, *cbData becomes 8 and nothing is copied, so the
        // caller can retry with enough room. The type has been set by then.
        if (size > *cbData) {
            *cbData = static_cast<DWORD>(size);
            return ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(data, bytes, size);
    }
    if (cbData != nullptr) *cbData = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

DWORD SetValue(const KeyInfo& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD cbData) {
    const DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    return WriteTransaction(key, true, [&] { return SetValueLocked(key.Id, key.PathFold, name, type, data, cbData); });
}

DWORD DeleteValue(const KeyInfo& key, std::u16string_view name) {
    const DWORD e = CheckValueName(name);
    if (e != ERROR_SUCCESS) return e;
    return WriteTransaction(key, true, [&] { return DeleteValueLocked(key.Id, key.PathFold, name); });
}

// Removes the key with its whole subtree. An empty subKey names the base itself, which is allowed
// for every key but the root.
DWORD DeleteKey(const KeyInfo& base, std::u16string_view subKey) {
    std::string fold;
    const DWORD e = FoldPath(base.PathFold, subKey, fold);
    if (e != ERROR_SUCCESS) return e;
    if (fold.empty()) return ERROR_ACCESS_DENIED;  // HKEY_LOCAL_MACHINE itself stays
    return WriteTransaction(base, true, [&] {
        std::int64_t id = 0;
        const DWORD found = FindKey(fold, id);
        return found != ERROR_SUCCESS ? found : DeleteTreeLocked(fold);
    });
}

// Each call counts afresh from the start of the folded order, so a subkey added or deleted between
// two calls shifts the indexes after it. Past the end, a deleted key is reported as such rather
// than as an end of items.
DWORD EnumKey(const KeyInfo& key, DWORD index, std::u16string& name) {
    GuardedLock lock(g_mutex);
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
    GuardedLock lock(g_mutex);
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

// All or nothing: an error at any entry returns before the commit, and the Txn rolls the whole
// file back.
DWORD ApplyFile(const RegFile& file) {
    GuardedLock lock(g_mutex);
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    Txn txn;
    if ((e = txn.Begin(true)) != ERROR_SUCCESS) return e;
    if ((e = ApplyFileLocked(file)) != ERROR_SUCCESS) return e;
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    TouchNotifyFile();
    return ERROR_SUCCESS;
}

DWORD ExportTree(const KeyInfo& key, RegFile& out) {
    GuardedLock lock(g_mutex);
    DWORD e = Ready(key);
    if (e != ERROR_SUCCESS) return e;
    // The export runs many queries; the read transaction gives them all one snapshot, so a write
    // by another process cannot mix old and new state.
    Txn txn;
    if ((e = txn.Begin(false)) != ERROR_SUCCESS) return e;
    if ((e = KeyExists(key.Id)) != ERROR_SUCCESS) return e;
    struct Row {
        std::int64_t Id, Parent;
        std::u16string Name;
        std::string Fold;
    };
    std::vector<Row> rows;
    {
        std::string low, high;
        // The root's bounds span everything: the lower one is exclusive, but the root row itself
        // is matched by the equality test in the query.
        if (key.PathFold.empty()) {
            low = "";
            high = "\xFF";  // every path (UTF-8 never holds 0xFF)
        } else {
            SubtreeBounds(key.PathFold, low, high);
        }
        Use u(kTreeKeys);
        u.Text(1, key.PathFold).Text(2, low).Text(3, high);
        int rc;
        while ((rc = u.Step()) == SQLITE_ROW) {
            // The root's NULL parent becomes 0, which no key has as its id.
            rows.push_back(Row{u.ColInt(0), u.ColNull(1) ? 0 : u.ColInt(1), Utf8ToWide(u.ColText(2)), u.ColText(3)});
        }
        if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
    }
    // Tree order: a key, then its subkeys by folded name.
    std::vector<std::pair<std::vector<std::string>, std::size_t>> order;
    // Sorting the plain strings would put "a-b" between "a" and "a\c", because '-' sorts before
    // the backslash. Compared by component, "a\c" directly follows "a".
    for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(SplitFold(rows[i].Fold), i);
    std::sort(order.begin(), order.end());
    std::map<std::int64_t, std::u16string> paths;  // display path by id
    RegFile file;
    for (const auto& [parts, i] : order) {
        const Row& r = rows[i];
        std::u16string path;
        if (r.Fold == key.PathFold) {
            // The exported key sorts first, and its ancestors are not among the rows, so its
            // display path has to be looked up.
            if ((e = DisplayPath(r.Id, path)) != ERROR_SUCCESS) return e;
        } else {
            // Tree order puts a parent before its subkeys, so its path is already in the map.
            const auto parent = paths.find(r.Parent);
            if (parent == paths.end()) return ERROR_BADDB;  // a key whose parent is gone
            path = parent->second.empty() ? r.Name : parent->second + u"\\" + r.Name;
        }
        paths[r.Id] = path;
        RegFileKey k;
        k.Path = path;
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
    // out is replaced only at the very end; after an error it keeps its old content.
    if ((e = txn.Commit()) != ERROR_SUCCESS) return e;
    out = std::move(file);
    return ERROR_SUCCESS;
}

DWORD Snapshot(std::int64_t& seq, std::string& notifyPath, std::uint64_t& generation) {
    GuardedLock lock(g_mutex);
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    Use u(kLastSeq);
    const int rc = u.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
    // sqlite_sequence has no row for the table until the first change is logged, and that counts
    // as 0.
    seq = rc == SQLITE_ROW ? u.ColInt(0) : 0;
    notifyPath = g_db.NotifyPath;
    generation = g_db.Generation;
    return ERROR_SUCCESS;
}

// Returns the changes after a given number, at most 256 per call as the query limits it, so a
// reader continues from the last Seq it received.
DWORD ReadChanges(std::int64_t after, std::vector<Change>& out, bool& gap) {
    out.clear();
    gap = false;
    GuardedLock lock(g_mutex);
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
            // A deleted key's NULL arrives as an empty string, so ChangeKind has to tell whether a
            // value is meant.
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
    // With after = 10 the next row should be 11; if the first is 12 or later, the rows between
    // were pruned. The rows that remain are still returned.
    if (!out.empty() && out.front().Seq > after + 1) gap = true;
    // Large values were not logged: give the value as it is now.
    for (Change& c : out) {
        // The value may be newer than the change it is attached to. If it has been deleted since,
        // HasData stays false and that is no error.
        if (c.ChangeKind != Change::Kind::Set || c.HasData) continue;
        Use u(kCurrentByPath);
        const int rc = u.Text(1, c.PathFold).Text(2, c.ValueFold).Step();
        if (rc == SQLITE_ROW) {
            std::size_t n = 0;
            const BYTE* p = u.ColBlob(0, n);
            c.HasData = true;
            c.Data.assign(p, p + n);
        } else if (rc != SQLITE_DONE) {
            return FromSqlite(rc, ERROR_CANTREAD);
        }
    }
    return ERROR_SUCCESS;
}

// Looks up by path, not by key id, so it also finds a key that was deleted and made again. A
// missing value is success with exists false, and data is then left untouched.
DWORD ReadCurrent(std::string_view pathFold, std::string_view valueFold, bool& exists, std::vector<BYTE>& data) {
    exists = false;
    GuardedLock lock(g_mutex);
    DWORD e = OpenLocked();
    if (e != ERROR_SUCCESS) return e;
    Use u(kCurrentByPath);
    const int rc = u.Text(1, pathFold).Text(2, valueFold).Step();
    if (rc == SQLITE_ROW) {
        std::size_t n = 0;
        const BYTE* p = u.ColBlob(0, n);
        exists = true;
        data.assign(p, p + n);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc, ERROR_CANTREAD);
}

}  // namespace Platform::RegistryStore

namespace Platform {

void CloseRegistry() {
    {
        GuardedLock lock(RegistryStore::g_mutex);
        RegistryStore::CloseDb();
        // Raised under the same lock as the close, so keys opened before fail in Ready with
        // ERROR_INVALID_HANDLE. The next operation opens the database again under the new number.
        RegistryStore::g_generation.fetch_add(1);
    }
    // Called after the lock's scope has ended, so g_mutex is free again for whatever this sets
    // off.
    RegistryRootChanged();
}

}  // namespace Platform
