// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// What the store's files share; private to them (the rest of the platform uses
// RegistryStore.h). The store is split by concern:
//
//   StoreSchema.cpp      the tables, the layout a file holds, the move from the first layout,
//                        a new database built from the default image and moved into place
//   StoreConnection.cpp  the one connection: opening and closing it, the prepared statements,
//                        transactions, the replaced-database rule
//   StoreStamp.cpp       the write counts shared by every process and the read caches they
//                        stamp
//   RegistryStore.cpp    key and value operations (the calls of RegistryStore.h)
//   StoreBatch.cpp       the calling thread's write batch
//   StoreChanges.cpp     the numbered change log and the export of a tree
//
// Only StoreSchema.cpp and StoreConnection.cpp include sqlite3.h; the others reach SQLite
// through Use, Txn and the few calls declared here.
//
// Locking: g_db and everything in it are guarded by g_mutex (StoreLock), which a thread's
// write batch holds from its begin to its end.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Platform/Internal.h"
#include "Platform/registry/RegistryStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Platform::RegistryStore {
// Visible to the store's files and to no one outside the library.
inline namespace [[gnu::visibility("hidden")]] Internal {

constexpr std::int64_t kRootId = 1;

// ---- statements (StoreConnection.cpp) ----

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

// A step's answers besides a failure's code (SQLite's own numbers; StoreConnection.cpp checks
// them against sqlite3.h).
constexpr int kRow = 100;
constexpr int kDone = 101;

// ---- the write stamp's caches (StoreStamp.cpp) ----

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

// ---- the connection (StoreConnection.cpp) ----

struct Db {
    sqlite3* Conn = nullptr;
    sqlite3_stmt* Stmt[kQueryCount] = {};
    UniqueFd NotifyFd;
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

extern std::mutex g_mutex;
extern Db g_db;  // guarded by g_mutex
extern std::atomic<std::uint64_t> g_generation;

// ---- the write batch (StoreBatch.cpp) ----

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
extern constinit thread_local Batch t_batch;
static_assert(std::is_trivially_destructible_v<Batch>);

inline bool InBatch() { return t_batch.Depth > 0; }

// g_mutex for one call, unless the thread's batch holds it already.
class StoreLock {
  public:
    StoreLock() {
        if (!InBatch()) lock_.emplace(g_mutex);
    }

  private:
    std::optional<GuardedLock> lock_;
};

// ---- statements and transactions (StoreConnection.cpp) ----

DWORD FromSqlite(int rc, DWORD fallback);

// One use of a prepared statement: bindings, steps, and a reset at the end of the scope.
class Use {
  public:
    explicit Use(Query q) : s_(g_db.Stmt[q]) {}
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Int(int i, std::int64_t v);
    Use& Text(int i, std::string_view v);
    Use& Blob(int i, const void* p, std::size_t n);
    Use& Null(int i);
    int Step();

    std::int64_t ColInt(int c) const;
    bool ColNull(int c) const;
    std::string ColText(int c) const;
    const BYTE* ColBlob(int c, std::size_t& n) const;

  private:
    sqlite3_stmt* s_;
    int rc_ = 0;  // SQLITE_OK
};

// Runs a statement that returns no rows.
DWORD Run(Use& u, DWORD fallback);
DWORD Exec(sqlite3* db, const char* sql, DWORD fallback);

// A transaction; in a write batch, one write of the batch's transaction, in a savepoint of its
// own: a write that fails is undone alone, as a transaction of its own would be.
class Txn {
  public:
    ~Txn();
    DWORD Begin(bool write);
    DWORD Commit();

  private:
    DWORD Savepoint();

    bool open_ = false;
    bool savepoint_ = false;
};

// The row id of the connection's last insert, the rows its last statement changed, and
// whether a transaction is open on it.
std::int64_t LastInsertId();
int RowsChanged();
bool InTransaction();

DWORD PrepareAll(sqlite3* db);
DWORD OpenLocked();
void CloseDb();
// Opens the database and checks that the key belongs to it.
DWORD Ready(const KeyInfo& key);

// ---- schema (StoreSchema.cpp) ----

// Reads the layout of a freshly opened file and makes it current: the tables of a new file
// with the default image, the move of a first-layout one; statements prepared.
DWORD OpenAndPrepare(sqlite3* db);
// Where the path holds no file: a new database from the default image, built whole in a
// scratch file beside it, taken to the disk (one fsync) and moved into place unless another
// process placed one first (then the folder, one fsync). Uses g_db, which must not be open.
DWORD BuildNewDatabase(const std::string& path);

// ---- the write stamp (StoreStamp.cpp) ----

// Maps the write counts of the open notify file, and drops them with every cached answer.
void MapWriteCount();
void UnmapWriteCount();

// What a write may have changed, for the counts that it moves.
enum class Changed { Values, Keys };
void CountWrite(Changed changed);
DWORD BeginWrite(Txn& txn, Changed changed);
void TouchNotifyFile(Changed changed);
// A small value's answer (or its absence), read at `writes`.
void Remember(std::uint64_t writes, std::int64_t keyId, std::string_view fold, bool found, DWORD type,
              const BYTE* bytes, std::size_t size);

// ---- keys and values (RegistryStore.cpp) ----

DWORD KeyExists(std::int64_t id);
// The key at a folded path below base (components separated by '\'; "" is base itself).
DWORD FindKey(std::int64_t base, std::string_view fold, std::int64_t& id);
DWORD ApplyFileLocked(const RegFile& file);

// ---- the change log (StoreChanges.cpp) ----

DWORD AddChange(Change::Kind kind, std::string_view pathFold, const std::string* valueFold, const BYTE* data,
                std::size_t size);
// The value now stored at a folded path, read in one transaction.
DWORD CurrentLocked(std::string_view pathFold, std::string_view valueFold, bool& exists, std::vector<BYTE>& data);

}  // namespace gnu::visibility("hidden")]]Internal
}  // namespace Platform::RegistryStore
