// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The registry's cost over plain SQLite:
//  - a GetRegDword-shaped read (open the key, query 4 bytes, close), beside one prepared
//    SQLite statement that reads the same value from the same path in the same database,
//    on databases of 10, 10,000 and 200,000 values;
//  - a change written by another process until its callback runs, beside the same change
//    in a plain SQLite table, woken by inotify on a touched file and read back: end to end
//    (from the request to the writer) and from the writer's commit; and with 1, 10 and 100
//    watches on the value;
//  - the store's first load on a new device root (schema and default image in one
//    transaction) beside a load on an existing root.
// Both sides use the same file settings (WAL, synchronous=FULL). The other process is this
// program started again with --writer. Heap allocations are counted at malloc (bench/support/
// replaces malloc and its kin, so C code in SQLite counts too), and lock calls at fcntl.
//
// Both fcntl and fcntl64 are defined here. With the tree's 64-bit file offsets the C library's
// header would give fcntl the name fcntl64, so this file, which uses no file offset of its own,
// is compiled without them.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/TestControl.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryFile.h"
#include "bench/support/HeapCount.h"
#include "dormivo/Registry.h"
#include "dormivo/RegistryNotify.h"

// ---- counting at the C library ----

namespace {
std::atomic<bool> g_count{false};
std::atomic<long> g_fcntls{0};
std::atomic<long> g_syncs{0};
// In the registry's writer process: run after each fdatasync or fsync returns, to note the
// time of the commit's sync (the registry's call returns only after the touch that wakes the
// readers, so the time at its return can be later than a reader's callback).
std::atomic<void (*)()> g_afterSync{nullptr};
void AfterSync() {
    if (void (*hook)() = g_afterSync.load(std::memory_order_relaxed)) hook();
}
}  // namespace

#define EXPORTED __attribute__((visibility("default")))

extern "C" {
// SQLite's locks (and everything else that goes through fcntl or fcntl64): counted, then
// passed on to the C library's own entry of that name.
namespace {
using FcntlFn = int (*)(int, int, ...);
int CountedFcntl(FcntlFn next, int fd, int cmd, void* arg) {
    if (g_count.load(std::memory_order_relaxed)) g_fcntls.fetch_add(1, std::memory_order_relaxed);
    return next(fd, cmd, arg);
}
}  // namespace
EXPORTED int fcntl(int fd, int cmd, ...) {
    static const auto next = reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, "fcntl"));
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return CountedFcntl(next, fd, cmd, arg);
}
EXPORTED int fcntl64(int fd, int cmd, ...) {
    static const auto next = reinterpret_cast<FcntlFn>(dlsym(RTLD_NEXT, "fcntl64"));
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return CountedFcntl(next, fd, cmd, arg);
}
EXPORTED int fdatasync(int fd) {
    using Fn = int (*)(int);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    if (g_count.load(std::memory_order_relaxed)) g_syncs.fetch_add(1, std::memory_order_relaxed);
    const int r = next(fd);
    AfterSync();
    return r;
}
EXPORTED int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    if (g_count.load(std::memory_order_relaxed)) g_syncs.fetch_add(1, std::memory_order_relaxed);
    const int r = next(fd);
    AfterSync();
    return r;
}
}

namespace {

// Counts what one loop does, per iteration, into the benchmark's counters.
class Counting {
  public:
    explicit Counting(benchmark::State& state) : state_(state) {
        mallocsBefore_ = HeapCount::Total();
        g_fcntls = 0;
        g_syncs = 0;
        g_count = true;
    }
    ~Counting() {
        g_count = false;
        const double n = static_cast<double>(state_.iterations());
        state_.counters["mallocs"] = static_cast<double>(HeapCount::Total() - mallocsBefore_) / n;
        state_.counters["fcntl"] = static_cast<double>(g_fcntls.load()) / n;
        state_.counters["syncs"] = static_cast<double>(g_syncs.load()) / n;
    }

  private:
    benchmark::State& state_;
    long long mallocsBefore_ = 0;
};

std::string g_base;  // this run's folder; one device root per database size below it
std::string g_root;  // the device root in use

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A device root whose registry holds the default image and about `values` more values,
// 100 to a key below Fill; made once per size.
void UseRoot(std::int64_t values) {
    static std::map<std::int64_t, std::string> made;
    auto& path = made[values];
    if (path.empty()) {
        path = g_base + "/size" + std::to_string(values);
        std::filesystem::create_directories(path);
        PlatformTest::SetDeviceRoot(path);
        RegFile file;
        for (std::int64_t i = 0; i < values; ++i) {
            if (i % 100 == 0) {
                RegFileKey key;
                key.Path = u"Fill\\K" + std::u16string(1, static_cast<char16_t>(u'a' + (i / 100) % 26)) +
                           std::u16string(1, static_cast<char16_t>(u'a' + (i / 2600) % 26)) +
                           std::u16string(1, static_cast<char16_t>(u'a' + (i / 67600) % 26));
                file.Keys.push_back(std::move(key));
            }
            RegFileValue v;
            const std::string name = "V" + std::to_string(i);
            v.Name.assign(name.begin(), name.end());
            v.Type = REG_DWORD;
            v.Data = {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0, 0};
            file.Keys.back().Values.push_back(std::move(v));
        }
        if (RegApplyFile(file) != 0) std::abort();
    }
    g_root = path;
    PlatformTest::SetDeviceRoot(path);
    ::setenv("DORMIVO_ROOT", path.c_str(), 1);
    HKEY h = nullptr;  // opens the registry before anything is measured
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
    RegCloseKey(h);
}

const char kDirectSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v BLOB);"
    "INSERT OR IGNORE INTO t VALUES('headset', x'00000000');";

sqlite3* OpenDirect() {
    sqlite3* db = nullptr;
    if (sqlite3_open((g_root + "/direct.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, kDirectSchema, nullptr, nullptr, nullptr);
    return db;
}

// The writer's last commit, seen by both processes: a page of a file in the root.
struct Shared {
    std::atomic<std::int64_t> CommittedNs;
    std::atomic<std::uint32_t> CommittedValue;
};

Shared* MapShared() {
    const int fd = ::open((g_root + "/bench-clock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::abort();
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) std::abort();
    return static_cast<Shared*>(p);
}

// ---- the other process ----

Shared* g_writerShared = nullptr;  // the writer process's map of Shared

int Writer(const char* kind) {
    const bool direct = std::strcmp(kind, "sqlite") == 0;
    Shared* shared = MapShared();
    g_writerShared = shared;
    sqlite3* db = nullptr;
    sqlite3_stmt* update = nullptr;
    int notify = -1;
    HKEY key = nullptr;
    if (direct) {
        db = OpenDirect();
        sqlite3_prepare_v2(db, "UPDATE t SET v=?1 WHERE k='headset'", -1, &update, nullptr);
        notify = ::open((g_root + "/direct.db-notify").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } else if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, nullptr, 0, 0, nullptr, &key,
                               nullptr) != 0) {
        return 1;
    }
    std::uint32_t value = 0;
    char c;
    while (::read(0, &c, 1) == 1) {
        ++value;
        if (direct) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(update, 1, &value, 4, SQLITE_STATIC);
            sqlite3_step(update);
            sqlite3_reset(update);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            shared->CommittedNs.store(NowNs());
            shared->CommittedValue.store(value);
            [[maybe_unused]] const ssize_t n = ::pwrite(notify, "\n", 1, 0);
        } else {
            // The commit is inside the call, with the touch that wakes the readers after it:
            // its time is that of the commit's sync, the call's last (noted by AfterSync).
            g_afterSync.store([] { g_writerShared->CommittedNs.store(NowNs()); });
            RegSetValueExW(key, u"HeadSet", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
            g_afterSync.store(nullptr);
            shared->CommittedValue.store(value);
        }
    }
    return 0;
}

struct Child {
    pid_t Pid = -1;
    int In = -1;
    explicit Child(const char* kind) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(fds[0], 0);
            ::execl("/proc/self/exe", "bench_registry", "--writer", kind, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        In = fds[1];
    }
    void Poke() const {
        if (::write(In, "x", 1) != 1) std::abort();
    }
    ~Child() {
        ::close(In);
        int status = 0;
        ::waitpid(Pid, &status, 0);
    }
};

// ---- reads ----

// range(1) 1: a write has completed before each read (untimed, uncounted): the store
// remembers no answer across a write, so the read goes to the database, as the first read
// after any process has written does. Each side writes through its own connection.
class WriteBeforeEachRead {
  public:
    WriteBeforeEachRead(benchmark::State& state, bool on) : state_(state), on_(on) {}
    template <typename Write>
    void operator()(Write write) {
        if (!on_) return;
        state_.PauseTiming();
        g_count = false;
        {
            HeapCount::Uncounted uncounted;
            write(++n_);
        }
        g_count = true;
        state_.ResumeTiming();
    }

  private:
    benchmark::State& state_;
    bool on_;
    DWORD n_ = 0;
};

void BM_GetRegDword_Registry(benchmark::State& state) {
    UseRoot(state.range(0));
    HKEY bench = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench", 0, nullptr, 0, 0, nullptr, &bench, nullptr) != 0) std::abort();
    WriteBeforeEachRead before(state, state.range(1) != 0);
    DWORD value = 0;
    {
        Counting counting(state);
        for (auto _ : state) {
            before([&](DWORD n) {
                RegSetValueExW(bench, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
            });
            HKEY h = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
            DWORD type = 0, size = 4;
            if (RegQueryValueExW(h, u"HeadSet", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0)
                std::abort();
            RegCloseKey(h);
            benchmark::DoNotOptimize(value);
        }
    }
    RegCloseKey(bench);
}

// The same value from the same path in one prepared statement: what a program that keeps
// its settings in SQLite itself would run.
void BM_GetRegDword_Sqlite(benchmark::State& state) {
    UseRoot(state.range(0));
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((g_root + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_busy_timeout(db, 10000);
    const DWORD zero = 0;  // the value that the writes before the reads change
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Bench", u"N", REG_DWORD, &zero, sizeof zero) != 0) std::abort();
    sqlite3_stmt* s = nullptr;
    sqlite3_stmt* write = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT v.type, v.data FROM keys a JOIN keys b ON b.parent=a.id JOIN keys c ON c.parent=b.id "
            "JOIN vals v ON v.key=c.id WHERE a.parent=1 AND a.name_fold=?1 AND b.name_fold=?2 "
            "AND c.name_fold=?3 AND v.name_fold=?4",
            -1, &s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "UPDATE vals SET data=?1 WHERE key=(SELECT id FROM keys WHERE parent=1 AND "
                           "name_fold='bench') AND name_fold='n'",
                           -1, &write, nullptr) != SQLITE_OK) {
        std::abort();
    }
    WriteBeforeEachRead before(state, state.range(1) != 0);
    DWORD value = 0;
    {
        Counting counting(state);
        for (auto _ : state) {
            before([&](DWORD n) {
                sqlite3_bind_blob(write, 1, &n, sizeof n, SQLITE_STATIC);
                sqlite3_step(write);
                sqlite3_reset(write);
            });
            sqlite3_bind_text(s, 1, "system", -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 2, "state", -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 3, "hardware", -1, SQLITE_STATIC);
            sqlite3_bind_text(s, 4, "headset", -1, SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_bytes(s, 1) != 4) std::abort();
            std::memcpy(&value, sqlite3_column_blob(s, 1), 4);
            sqlite3_reset(s);
            benchmark::DoNotOptimize(value);
        }
    }
    sqlite3_finalize(write);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// ---- paired: ours and the reference in turn, within each repetition ----

// The two sides' rounds of one case, kept apart, reported as the host's paired cases are:
// ours_p50_ns, ref_p50_ns, ours_min_ns, ref_min_ns (the median and the fastest round).
class PairedRounds {
  public:
    explicit PairedRounds(benchmark::State& state) : state_(state) {
        ours_.reserve(static_cast<std::size_t>(state.max_iterations));
        ref_.reserve(static_cast<std::size_t>(state.max_iterations));
    }
    void Ours(double ns) {
        ours_.push_back(ns);
        state_.SetIterationTime(ns / 1e9);
    }
    void Reference(double ns) { ref_.push_back(ns); }
    ~PairedRounds() {
        if (ours_.empty() || ref_.empty()) return;
        std::sort(ours_.begin(), ours_.end());
        std::sort(ref_.begin(), ref_.end());
        state_.counters["ours_p50_ns"] = ours_[ours_.size() / 2];
        state_.counters["ref_p50_ns"] = ref_[ref_.size() / 2];
        state_.counters["ours_min_ns"] = ours_.front();
        state_.counters["ref_min_ns"] = ref_.front();
    }

  private:
    benchmark::State& state_;
    std::vector<double> ours_, ref_;
};

template <typename Work>
double TimedNs(Work work) {
    const std::int64_t start = NowNs();
    work();
    return static_cast<double>(NowNs() - start);
}

// The read after a write by another process (System\State\Hardware's HeadSet, through the
// registry, the value that both sides then read): ours is the GetRegDword-shaped read; the
// reference is the plainest SQLite read of the same row, one prepared statement by key id
// (looked up once) and folded name on a connection of its own to the same file. Before each
// read (untimed) the writer commits once and this process waits for it.
void BM_ReadAfterOtherProcessWrite(benchmark::State& state) {
    UseRoot(state.range(0));
    Shared* shared = MapShared();
    shared->CommittedValue.store(0);  // the writer counts its writes from 1
    Child writer("registry");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((g_root + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_busy_timeout(db, 10000);
    std::int64_t keyId = 0;
    {
        HKEY h = nullptr;  // the key's row, found once as such a program would keep it
        sqlite3_stmt* find = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT c.id FROM keys a JOIN keys b ON b.parent=a.id JOIN keys c ON c.parent=b.id "
                               "WHERE a.parent=1 AND a.name_fold='system' AND b.name_fold='state' AND "
                               "c.name_fold='hardware'",
                               -1, &find, nullptr) != SQLITE_OK ||
            sqlite3_step(find) != SQLITE_ROW) {
            std::abort();
        }
        keyId = sqlite3_column_int64(find, 0);
        sqlite3_finalize(find);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
        RegCloseKey(h);
    }
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE key=?1 AND name_fold='headset'", -1, &read, nullptr) !=
        SQLITE_OK) {
        std::abort();
    }
    std::uint32_t written = 0;
    const auto write = [&] {
        writer.Poke();
        ++written;
        while (shared->CommittedValue.load(std::memory_order_acquire) != written) {}
    };
    DWORD value = 0;
    const auto ours = [&] {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
        DWORD type = 0, size = 4;
        if (RegQueryValueExW(h, u"HeadSet", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) std::abort();
        RegCloseKey(h);
        benchmark::DoNotOptimize(value);
    };
    const auto reference = [&] {
        sqlite3_bind_int64(read, 1, keyId);
        if (sqlite3_step(read) != SQLITE_ROW || sqlite3_column_bytes(read, 0) != 4) std::abort();
        std::memcpy(&value, sqlite3_column_blob(read, 0), 4);
        sqlite3_reset(read);
        benchmark::DoNotOptimize(value);
    };
    {
        PairedRounds rounds(state);
        bool oursFirst = true;
        for (auto _ : state) {
            for (int side = 0; side < 2; ++side) {
                write();
                if ((side == 0) == oursFirst) {
                    rounds.Ours(TimedNs(ours));
                    if (value != written) std::abort();
                } else {
                    rounds.Reference(TimedNs(reference));
                    if (value != written) std::abort();
                }
            }
            oursFirst = !oursFirst;
        }
    }
    sqlite3_finalize(read);
    sqlite3_close(db);
}
BENCHMARK(BM_ReadAfterOtherProcessWrite)->ArgName("values")->Arg(10)->Arg(200000)->Iterations(500)->UseManualTime();

// Back to back on every size; after a write on the smallest and the largest (each write waits
// for the disk, so these run a fixed number of reads).
BENCHMARK(BM_GetRegDword_Registry)
    ->ArgNames({"values", "after_write"})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Args({200000, 0});
BENCHMARK(BM_GetRegDword_Sqlite)
    ->ArgNames({"values", "after_write"})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Args({200000, 0});
BENCHMARK(BM_GetRegDword_Registry)
    ->ArgNames({"values", "after_write"})
    ->Args({10, 1})
    ->Args({200000, 1})
    ->Iterations(500);
BENCHMARK(BM_GetRegDword_Sqlite)
    ->ArgNames({"values", "after_write"})
    ->Args({10, 1})
    ->Args({200000, 1})
    ->Iterations(500);

// ---- a change from another process to its callback ----

struct Arrivals {
    std::mutex Mutex;
    std::condition_variable Changed;
    unsigned Count = 0;
    std::int64_t LastNs = 0;
};

void Arrived(HREGNOTIFY, DWORD_PTR user, const BYTE*, const UINT) {
    auto* a = reinterpret_cast<Arrivals*>(user);
    const std::int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(a->Mutex);
    ++a->Count;
    a->LastNs = now;
    a->Changed.notify_all();
}

// state.range(0): 0 for end to end, 1 for from the writer's commit; range(1): watches.
void BM_ChangeToCallback_Registry(benchmark::State& state) {
    UseRoot(10);
    const bool fromCommit = state.range(0) == 1;
    const auto watches = static_cast<unsigned>(state.range(1));
    Shared* shared = MapShared();
    Arrivals arrivals;
    std::vector<HREGNOTIFY> handles(watches);
    for (HREGNOTIFY& h : handles) {
        if (RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"HeadSet", &Arrived,
                                   reinterpret_cast<DWORD_PTR>(&arrivals), nullptr, &h) != S_OK) {
            std::abort();
        }
    }
    shared->CommittedValue.store(0);  // the writer counts its writes from 1
    Child child("registry");
    unsigned expected = 0, value = 0;
    for (auto _ : state) {
        const std::int64_t start = NowNs();
        child.Poke();
        expected += watches;
        ++value;
        std::unique_lock<std::mutex> lock(arrivals.Mutex);
        arrivals.Changed.wait(lock, [&] { return arrivals.Count >= expected; });
        const std::int64_t end = arrivals.LastNs;
        lock.unlock();
        while (shared->CommittedValue.load() < value) {}
        const std::int64_t from = fromCommit ? shared->CommittedNs.load() : start;
        state.SetIterationTime(static_cast<double>(end - from) / 1e9);
    }
    for (HREGNOTIFY h : handles) RegistryCloseNotification(h);
    ::munmap(shared, 4096);
}
BENCHMARK(BM_ChangeToCallback_Registry)
    ->ArgNames({"from_commit", "watches"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({1, 100})
    ->Iterations(300)
    ->UseManualTime();

void BM_ChangeToCallback_Sqlite(benchmark::State& state) {
    UseRoot(10);
    const bool fromCommit = state.range(0) == 1;
    Shared* shared = MapShared();
    sqlite3* db = OpenDirect();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k='headset'", -1, &s, nullptr);
    const std::string notifyPath = g_root + "/direct.db-notify";
    ::close(::open(notifyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, notifyPath.c_str(), IN_MODIFY);
    shared->CommittedValue.store(0);  // the writer counts its writes from 1
    Child child("sqlite");
    DWORD expected = 0;
    for (auto _ : state) {
        const std::int64_t start = NowNs();
        child.Poke();
        ++expected;
        std::int64_t end = 0;
        for (;;) {
            char buf[4096];
            if (::read(in, buf, sizeof buf) <= 0) std::abort();
            DWORD value = 0;
            if (sqlite3_step(s) == SQLITE_ROW) std::memcpy(&value, sqlite3_column_blob(s, 0), 4);
            sqlite3_reset(s);
            end = NowNs();
            if (value >= expected) break;
        }
        while (shared->CommittedValue.load() < expected) {}
        const std::int64_t from = fromCommit ? shared->CommittedNs.load() : start;
        state.SetIterationTime(static_cast<double>(end - from) / 1e9);
    }
    ::close(in);
    sqlite3_finalize(s);
    sqlite3_close(db);
    ::munmap(shared, 4096);
}
BENCHMARK(BM_ChangeToCallback_Sqlite)->ArgNames({"from_commit"})->Arg(0)->Arg(1)->Iterations(300)->UseManualTime();

// ---- the store's first load ----

// A new device root each time: the schema and the default image, then one read. The count
// goes on across repetitions, so that no repetition finds the roots of one before it.
void BM_FirstLoad_NewRoot(benchmark::State& state) {
    static int n = 0;
    Counting counting(state);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = g_base + "/new" + std::to_string(n++);
        std::filesystem::create_directories(root);
        state.ResumeTiming();
        PlatformTest::SetDeviceRoot(root);
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
        RegCloseKey(h);
    }
}
BENCHMARK(BM_FirstLoad_NewRoot)->Unit(benchmark::kMicrosecond);

// The same on a root that has its registry already.
void BM_FirstLoad_ExistingRoot(benchmark::State& state) {
    UseRoot(10);
    const std::string root = g_root;
    Counting counting(state);
    for (auto _ : state) {
        PlatformTest::SetDeviceRoot(root);
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
        RegCloseKey(h);
    }
}
BENCHMARK(BM_FirstLoad_ExistingRoot)->Unit(benchmark::kMicrosecond);

// The two in turn within each repetition: a new root (ours), then the existing one (the
// reference), the order turning each iteration.
void BM_FirstLoadPaired(benchmark::State& state) {
    static int n = 0;
    UseRoot(10);
    const std::string existing = g_root;
    const auto load = [](const std::string& root) {
        return TimedNs([&] {
            PlatformTest::SetDeviceRoot(root);
            HKEY h = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
            RegCloseKey(h);
        });
    };
    PairedRounds rounds(state);
    bool oursFirst = true;
    for (auto _ : state) {
        const std::string root = g_base + "/paired" + std::to_string(n++);
        std::filesystem::create_directories(root);
        if (!oursFirst) rounds.Reference(load(existing));
        rounds.Ours(load(root));
        if (oursFirst) rounds.Reference(load(existing));
        oursFirst = !oursFirst;
    }
}
BENCHMARK(BM_FirstLoadPaired)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--writer") == 0) {
        const char* root = std::getenv("DORMIVO_ROOT");
        if (root == nullptr) return 1;
        g_root = root;
        return Writer(argv[2]);
    }
    char pattern[] = "/tmp/dormivo-bench-registry-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    g_base = pattern;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_base, ignored);
    return 0;
}
