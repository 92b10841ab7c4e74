// The registry's cost over plain SQLite:
//  - a GetRegDword-shaped read (open the key, query 4 bytes, close), beside one prepared
//    SQLite query on the same database;
//  - a change written by another process until its callback runs, beside the same change
//    in a plain SQLite table, woken by inotify on a touched file and read back.
// Both sides use the same file settings (WAL, synchronous=FULL). The other process is this
// program started again with --writer.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "Platform/Registry.h"
#include "Platform/RegistryNotify.h"
#include "Platform/TestControl.h"

namespace {

std::string g_root;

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

// ---- the other process ----

int Writer(const char* kind) {
    const bool direct = std::strcmp(kind, "sqlite") == 0;
    sqlite3* db = nullptr;
    sqlite3_stmt* update = nullptr;
    int notify = -1;
    HKEY key = nullptr;
    if (direct) {
        db = OpenDirect();
        sqlite3_prepare_v2(db, "UPDATE t SET v=?1 WHERE k='headset'", -1, &update, nullptr);
        notify = ::open((g_root + "/direct.db-notify").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } else if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0) {
        return 1;
    }
    DWORD value = 0;
    char c;
    while (::read(0, &c, 1) == 1) {
        ++value;
        if (direct) {
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_blob(update, 1, &value, 4, SQLITE_STATIC);
            sqlite3_step(update);
            sqlite3_reset(update);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            [[maybe_unused]] const ssize_t n = ::pwrite(notify, "\n", 1, 0);
        } else {
            RegSetValueExW(key, u"HeadSet", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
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

void BM_GetRegDword_Registry(benchmark::State& state) {
    DWORD value = 0;
    for (auto _ : state) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) std::abort();
        DWORD type = 0, size = 4;
        if (RegQueryValueExW(h, u"HeadSet", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) std::abort();
        RegCloseKey(h);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetRegDword_Registry);

void BM_GetRegDword_Sqlite(benchmark::State& state) {
    sqlite3* db = nullptr;
    if (sqlite3_open((g_root + "/registry.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT v.type, v.data FROM vals v JOIN keys k ON v.key=k.id "
                           "WHERE k.path_fold=?1 AND v.name_fold=?2",
                           -1, &s, nullptr) != SQLITE_OK) {
        std::abort();
    }
    DWORD value = 0;
    for (auto _ : state) {
        sqlite3_bind_text(s, 1, "system\\state\\hardware", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "headset", -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_ROW || sqlite3_column_bytes(s, 1) != 4) std::abort();
        std::memcpy(&value, sqlite3_column_blob(s, 1), 4);
        sqlite3_reset(s);
        benchmark::DoNotOptimize(value);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_GetRegDword_Sqlite);

// ---- a change from another process to its callback ----

struct Arrivals {
    std::mutex Mutex;
    std::condition_variable Changed;
    unsigned Count = 0;
};

void Arrived(HREGNOTIFY, DWORD_PTR user, const BYTE*, const UINT) {
    auto* a = reinterpret_cast<Arrivals*>(user);
    std::lock_guard<std::mutex> lock(a->Mutex);
    ++a->Count;
    a->Changed.notify_all();
}

void BM_ChangeToCallback_Registry(benchmark::State& state) {
    Arrivals arrivals;
    HREGNOTIFY h = nullptr;
    if (RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"HeadSet", &Arrived,
                               reinterpret_cast<DWORD_PTR>(&arrivals), nullptr, &h) != S_OK) {
        std::abort();
    }
    Child child("registry");
    unsigned expected = 0;
    for (auto _ : state) {
        child.Poke();
        ++expected;
        std::unique_lock<std::mutex> lock(arrivals.Mutex);
        arrivals.Changed.wait(lock, [&] { return arrivals.Count >= expected; });
    }
    RegistryCloseNotification(h);
}
BENCHMARK(BM_ChangeToCallback_Registry)->UseRealTime();

void BM_ChangeToCallback_Sqlite(benchmark::State& state) {
    sqlite3* db = OpenDirect();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k='headset'", -1, &s, nullptr);
    const std::string notifyPath = g_root + "/direct.db-notify";
    ::close(::open(notifyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, notifyPath.c_str(), IN_MODIFY);
    Child child("sqlite");
    DWORD expected = 0;
    for (auto _ : state) {
        child.Poke();
        ++expected;
        for (;;) {
            char buf[4096];
            if (::read(in, buf, sizeof buf) <= 0) std::abort();
            DWORD value = 0;
            if (sqlite3_step(s) == SQLITE_ROW) std::memcpy(&value, sqlite3_column_blob(s, 0), 4);
            sqlite3_reset(s);
            if (value >= expected) break;
        }
    }
    ::close(in);
    sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_ChangeToCallback_Sqlite)->UseRealTime();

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
    g_root = pattern;
    ::setenv("DORMIVO_ROOT", g_root.c_str(), 1);
    PlatformTest::SetDeviceRoot(g_root);
    HKEY h = nullptr;  // makes the registry (from the default image) before anything reads it
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h) != 0) return 1;
    RegCloseKey(h);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
    return 0;
}
