// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The write stamp: two counts in the notify file, mapped shared by every process, that each
// write moves once it holds the write lock and again after its commit; and the answers of
// this process's reads (keys found from HKEY_LOCAL_MACHINE, small values) that stay valid
// while the counts they were read at have not moved. The notify file's first byte is the one
// a writer touches to wake the notification threads of every process.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Platform/registry/StoreInternal.h"

namespace Platform::RegistryStore {
inline namespace Internal {
namespace {

// The notify file also carries, at kCounterOffset, a count of the writes committed by
// every process (mapped shared; each writer adds one after its commit, before its call
// returns). While it has not moved, no write has completed since a key was looked up.
constexpr std::size_t kNotifyFileSize = 4096;
constexpr std::size_t kCounterOffset = 64;  // the byte at 0 is the one that writers touch
// Beside it, a count of the writes that may have made or deleted keys (every write but a
// value's set or delete): while it has not moved, every key is where it was.
constexpr std::size_t kKeyCounterOffset = 72;

}  // namespace

// Maps the write count; without it (an old, short notify file that cannot be grown, say)
// every open reads the database.
void MapWriteCount() {
    struct stat st {};
    if (::fstat(g_db.NotifyFd.Get(), &st) != 0) return;
    if (static_cast<std::size_t>(st.st_size) < kNotifyFileSize &&
        ::ftruncate(g_db.NotifyFd.Get(), kNotifyFileSize) != 0)
        return;
    void* map = ::mmap(nullptr, kNotifyFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, g_db.NotifyFd.Get(), 0);
    if (map == MAP_FAILED) return;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the count is shared between processes");
    g_db.NotifyMap = map;
    g_db.Writes = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(map) + kCounterOffset);
    g_db.KeyWrites = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(map) + kKeyCounterOffset);
}

void UnmapWriteCount() {
    if (g_db.NotifyMap != nullptr) ::munmap(g_db.NotifyMap, kNotifyFileSize);
    g_db.NotifyMap = nullptr;
    g_db.Writes = nullptr;
    g_db.KeyWrites = nullptr;
    g_db.Keys.Valid = false;
    g_db.Values.Valid = false;
}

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
    if (g_db.NotifyFd) {
        const char b = '\n';
        [[maybe_unused]] const ssize_t n = ::pwrite(g_db.NotifyFd.Get(), &b, 1, 0);
    }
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

}  // namespace Internal
}  // namespace Platform::RegistryStore
