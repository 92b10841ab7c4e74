// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry change notifications: writes by another process and by this one, deletes,
// order, closing (from another thread and from the callback itself), the thread's life,
// and catching up after the change log was pruned.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Platform/registry/RegistryFile.h"
#include "dormivo/Registry.h"
#include "dormivo/RegistryNotify.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // bounds every wait, so a broken build fails instead of hanging

struct Call {
    HREGNOTIFY Handle;
    bool HasData;
    std::vector<BYTE> Data;
};

// Records every callback; user data points at it.
struct Recorder {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<Call> Calls;

    static void Callback(HREGNOTIFY h, DWORD_PTR user, const BYTE* data, const UINT size) {
        auto* r = reinterpret_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->Mutex);
        r->Calls.push_back(Call{h, data != nullptr, data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>()});
        if (data == nullptr) {
            EXPECT_EQ(size, 0u);
        }
        r->Changed.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, kWait, [&] { return Calls.size() >= n; });
    }
    std::vector<Call> Take() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Calls;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Calls.size();
    }
};

std::vector<BYTE> Dword(DWORD v) {
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread leaves /proc/self/task a moment after the join has returned (under qemu-user
// a long moment: the emulator's own thread ends after the guest's). The count is taken once it
// is down to atMost, or the wait runs out.
std::size_t ThreadCountDownTo(std::size_t atMost) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::size_t n = ThreadCount();
    while (n > atMost && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        n = ThreadCount();
    }
    return n;
}

// The thread count once a thread has been started and joined (a sanitizer starts its own
// helper thread with the first one), after that thread has left.
std::size_t ThreadCountAfterAThread() {
    std::atomic<pid_t> tid{0};
    std::thread([&] { tid = ::gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return ThreadCount();
}

class RegistryNotify : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }

    HREGNOTIFY Watch(const char16_t* key, const char16_t* value, Recorder& r, HKEY root = HKEY_LOCAL_MACHINE) {
        HREGNOTIFY h = nullptr;
        EXPECT_EQ(
            RegistryNotifyCallback(root, key, value, &Recorder::Callback, reinterpret_cast<DWORD_PTR>(&r), nullptr, &h),
            S_OK);
        EXPECT_NE(h, nullptr);
        return h;
    }
    static void Set(const char16_t* key, const char16_t* value, DWORD v) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, 0, nullptr, &h, nullptr), 0);
        ASSERT_EQ(RegSetValueExW(h, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
        RegCloseKey(h);
    }
    static void Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{TestSupport::BinPath("dormivo-reg")};
        argv.insert(argv.end(), args.begin(), args.end());
        const TestSupport::ProcessResult r = TestSupport::RunProcess(argv);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(RegistryNotify, AnotherProcessWritesAndDeletes) {
    Recorder headset, bluetooth;
    const HREGNOTIFY hHeadSet = Watch(u"System\\State\\Hardware", u"HeadSet", headset);
    const HREGNOTIFY hBluetooth = Watch(u"System\\State\\Hardware", u"Bluetooth", bluetooth);

    Tool({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});
    Tool({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});  // same bytes again
    Tool({"add", "HKLM\\System\\State\\Hardware", "-v", "Bluetooth", "-t", "REG_DWORD", "-d", "4"});
    Tool({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "2"});
    Tool({"delete", "HKLM\\System\\State\\Hardware", "-v", "HeadSet"});
    Tool({"delete", "HKLM\\System\\State"});  // the key above both values

    ASSERT_TRUE(headset.WaitFor(5));
    ASSERT_TRUE(bluetooth.WaitFor(2));
    const std::vector<Call> h = headset.Take();
    ASSERT_EQ(h.size(), 5u);  // nothing for the Bluetooth write
    for (const Call& c : h) EXPECT_EQ(c.Handle, hHeadSet);
    EXPECT_EQ(h[0].Data, Dword(1));
    EXPECT_EQ(h[1].Data, Dword(1));
    EXPECT_EQ(h[2].Data, Dword(2));
    EXPECT_FALSE(h[3].HasData);  // value deleted
    EXPECT_FALSE(h[4].HasData);  // key deleted
    const std::vector<Call> b = bluetooth.Take();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].Handle, hBluetooth);
    EXPECT_EQ(b[0].Data, Dword(4));
    EXPECT_FALSE(b[1].HasData);

    EXPECT_EQ(RegistryCloseNotification(hHeadSet), S_OK);
    EXPECT_EQ(RegistryCloseNotification(hBluetooth), S_OK);
    EXPECT_EQ(RegistryCloseNotification(hBluetooth), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryNotify, EveryWriteInOrderForKeysMadeLaterAndAnyCase) {
    Recorder r;
    const HREGNOTIFY h = Watch(u"software\\znk\\directshow\\", u"enableunattendednotpause", r);
    const DWORD sequence[] = {0, 4, 5, 4, 0};
    for (const DWORD v : sequence) Set(u"Software\\ZNK\\DirectShow", u"EnableUnattendedNotPause", v);
    ASSERT_TRUE(r.WaitFor(5));
    const std::vector<Call> calls = r.Take();
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(calls[i].Data, Dword(sequence[i]));

    // An empty value has data (size 0) and a large one arrives whole.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZNK\\DirectShow", 0, 0, &k), 0);
    ASSERT_EQ(RegSetValueExW(k, u"EnableUnattendedNotPause", 0, REG_BINARY, nullptr, 0), 0);
    std::vector<BYTE> big(100000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(RegSetValueExW(k, u"EnableUnattendedNotPause", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
              0);
    RegCloseKey(k);
    ASSERT_TRUE(r.WaitFor(7));
    const std::vector<Call> more = r.Take();
    EXPECT_TRUE(more[5].HasData);
    EXPECT_TRUE(more[5].Data.empty());
    EXPECT_EQ(more[6].Data, big);
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
}

TEST_F(RegistryNotify, WatchBelowAnOpenKey) {
    HKEY state = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State", 0, 0, &state), 0);
    Recorder r;
    const HREGNOTIFY h = Watch(u"Hardware", u"HeadSet", r, state);
    RegCloseKey(state);  // the watch goes by path
    Set(u"System\\State\\Hardware", u"HeadSet", 1);
    ASSERT_TRUE(r.WaitFor(1));
    EXPECT_EQ(r.Take()[0].Data, Dword(1));
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
}

TEST_F(RegistryNotify, CallbacksMayUseTheRegistry) {
    struct Reader {
        std::atomic<DWORD> Seen{0xFFFF};
        Recorder Done;
    } reader;
    const auto callback = [](HREGNOTIFY h, DWORD_PTR user, const BYTE* data, const UINT size) {
        auto* self = reinterpret_cast<Reader*>(user);
        HKEY k = nullptr;
        DWORD v = 0, cb = 4;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &k) == 0) {
            if (RegQueryValueExW(k, u"Bluetooth", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb) == 0)
                self->Seen = v;
            RegCloseKey(k);
        }
        Recorder::Callback(h, reinterpret_cast<DWORD_PTR>(&self->Done), data, size);
    };
    HREGNOTIFY h = nullptr;
    ASSERT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"HeadSet", callback,
                                     reinterpret_cast<DWORD_PTR>(&reader), nullptr, &h),
              S_OK);
    Set(u"System\\State\\Hardware", u"Bluetooth", 12);
    Set(u"System\\State\\Hardware", u"HeadSet", 1);
    ASSERT_TRUE(reader.Done.WaitFor(1));
    EXPECT_EQ(reader.Seen.load(), 12u);
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
}

// A callback that holds until the test lets it go.
struct Gate {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Entered = false;
    bool Open = false;
    std::atomic<bool> Returned{false};
    std::atomic<int> Calls{0};

    static void Callback(HREGNOTIFY, DWORD_PTR user, const BYTE*, const UINT) {
        auto* g = reinterpret_cast<Gate*>(user);
        ++g->Calls;
        std::unique_lock<std::mutex> lock(g->Mutex);
        g->Entered = true;
        g->Changed.notify_all();
        g->Changed.wait_for(lock, kWait, [&] { return g->Open; });
        g->Returned = true;
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(Mutex);
        return Changed.wait_for(lock, kWait, [&] { return Entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(Mutex);
        Open = true;
        Changed.notify_all();
    }
};

TEST_F(RegistryNotify, CloseWaitsForARunningCallbackAndNoneFollows) {
    Gate gate;
    Recorder sentinel;  // a second watch on the same value: when it has a change, so would the first
    HREGNOTIFY h = nullptr;
    ASSERT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"HeadSet", &Gate::Callback,
                                     reinterpret_cast<DWORD_PTR>(&gate), nullptr, &h),
              S_OK);
    const HREGNOTIFY hSentinel = Watch(u"System\\State\\Hardware", u"HeadSet", sentinel);
    Set(u"System\\State\\Hardware", u"HeadSet", 1);
    ASSERT_TRUE(gate.WaitEntered());

    std::atomic<bool> closed{false}, returnedBeforeClose{false};
    std::thread closer([&] {
        EXPECT_EQ(RegistryCloseNotification(h), S_OK);
        returnedBeforeClose = gate.Returned.load();
        closed = true;
    });
    std::this_thread::sleep_for(200ms);  // room for a close that does not wait to come back
    EXPECT_FALSE(closed.load());
    gate.Release();
    closer.join();
    EXPECT_TRUE(returnedBeforeClose.load());

    Set(u"System\\State\\Hardware", u"HeadSet", 2);
    ASSERT_TRUE(sentinel.WaitFor(2));
    EXPECT_EQ(gate.Calls.load(), 1);
    EXPECT_EQ(RegistryCloseNotification(hSentinel), S_OK);
}

TEST_F(RegistryNotify, CloseFromItsOwnCallbackAndTheThreadEnds) {
    const std::size_t threadsBefore = ThreadCountAfterAThread();
    struct Self {
        HREGNOTIFY Handle = nullptr;
        std::atomic<HRESULT> Result{1};
        std::atomic<int> Calls{0};
    } self;
    const auto callback = [](HREGNOTIFY h, DWORD_PTR user, const BYTE*, const UINT) {
        auto* s = reinterpret_cast<Self*>(user);
        ++s->Calls;
        s->Result = RegistryCloseNotification(h);  // must not wait for itself
    };
    Recorder sentinel;
    const HREGNOTIFY hSentinel = Watch(u"System\\State\\Hardware", u"Bluetooth", sentinel);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    ASSERT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Bluetooth", callback,
                                     reinterpret_cast<DWORD_PTR>(&self), nullptr, &self.Handle),
              S_OK);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);  // one thread for all watches
    Set(u"System\\State\\Hardware", u"Bluetooth", 4);
    Set(u"System\\State\\Hardware", u"Bluetooth", 0);
    ASSERT_TRUE(sentinel.WaitFor(2));
    EXPECT_EQ(self.Result.load(), S_OK);
    EXPECT_EQ(self.Calls.load(), 1);

    // The last close ends (joins) the thread before it returns; its task leaves a moment later.
    EXPECT_EQ(RegistryCloseNotification(hSentinel), S_OK);
    EXPECT_EQ(ThreadCountDownTo(threadsBefore), threadsBefore);
    // And a new watch starts a new one.
    Recorder again;
    const HREGNOTIFY h = Watch(u"System\\State\\Hardware", u"Bluetooth", again);
    Set(u"System\\State\\Hardware", u"Bluetooth", 4);
    ASSERT_TRUE(again.WaitFor(1));
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
    EXPECT_EQ(ThreadCountDownTo(threadsBefore), threadsBefore);
}

TEST_F(RegistryNotify, CatchesUpAfterTheChangeLogWasPruned) {
    // The thread is held in a callback while far more changes are made than the log keeps;
    // a watch whose only change was pruned still hears of it.
    Gate gate;
    HREGNOTIFY hBusy = nullptr;
    ASSERT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"Busy", u"Y", &Gate::Callback,
                                     reinterpret_cast<DWORD_PTR>(&gate), nullptr, &hBusy),
              S_OK);
    Recorder quiet;
    const HREGNOTIFY hQuiet = Watch(u"Quiet", u"X", quiet);
    Set(u"Busy", u"Y", 0);
    ASSERT_TRUE(gate.WaitEntered());
    Set(u"Quiet", u"X", 77);
    RegFile burst;
    burst.Keys.emplace_back();
    burst.Keys[0].Path = u"Busy";
    for (DWORD i = 1; i <= 3000; ++i) {
        RegFileValue v;
        v.Name = u"Y";
        v.Type = REG_DWORD;
        v.Data = Dword(i);
        burst.Keys[0].Values.push_back(v);
    }
    ASSERT_EQ(RegApplyFile(burst), 0);
    gate.Release();
    ASSERT_TRUE(quiet.WaitFor(1));
    EXPECT_EQ(quiet.Take()[0].Data, Dword(77));
    EXPECT_EQ(RegistryCloseNotification(hQuiet), S_OK);
    EXPECT_EQ(RegistryCloseNotification(hBusy), S_OK);
}

TEST_F(RegistryNotify, BadCallsAndFaults) {
    Recorder r;
    const std::size_t handles = PlatformTest::OpenHandleCount();
    HREGNOTIFY h = reinterpret_cast<HREGNOTIFY>(static_cast<std::uintptr_t>(1));
    const auto cb = &Recorder::Callback;
    const auto user = reinterpret_cast<DWORD_PTR>(&r);
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7777));
    EXPECT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"K", u"V", nullptr, user, nullptr, &h), E_INVALIDARG);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"K", u"V", cb, user, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"K\\\\L", u"V", cb, user, nullptr, &h), E_INVALIDARG);
    EXPECT_EQ(RegistryNotifyCallback(bogus, u"K", u"V", cb, user, nullptr, &h),
              HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    PlatformTest::FailCall("RegistryNotifyCallback", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RegistryNotifyCallback(HKEY_LOCAL_MACHINE, u"K", u"V", cb, user, nullptr, &h),
              HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);

    h = Watch(u"K", u"V", r);
    PlatformTest::FailCall("RegistryCloseNotification", ERROR_BUSY);
    EXPECT_EQ(RegistryCloseNotification(h), HRESULT_FROM_WIN32(ERROR_BUSY));
    // The failed close left the watch working.
    Set(u"K", u"V", 3);
    ASSERT_TRUE(r.WaitFor(1));
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
}

// The database file removed (as with rm registry.db*) or replaced by another under this
// process: it reads the file now there, hears of writes to it, and every watch is told
// the value it finds.
TEST_F(RegistryNotify, ARemovedOrReplacedDatabaseIsReopenedAndWatchesToldItsValues) {
    const auto read = [](DWORD& v) {
        HKEY h = nullptr;
        LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h);
        DWORD size = 4;
        if (r == 0) r = RegQueryValueExW(h, u"HeadSet", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(h);
        return r;
    };
    const auto removeAll = [&] {
        for (const char* suffix : {"", "-wal", "-shm", "-notify"})
            ::unlink(root_.HostPath(std::string("registry.db") + suffix).c_str());
    };
    Recorder r;
    const HREGNOTIFY h = Watch(u"System\\State\\Hardware", u"HeadSet", r);
    Set(u"System\\State\\Hardware", u"HeadSet", 5);
    ASSERT_TRUE(r.WaitFor(1));

    removeAll();
    ASSERT_TRUE(r.WaitFor(2));  // made anew from the default image
    EXPECT_EQ(r.Take()[1].Data, Dword(0));
    Tool({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});
    ASSERT_TRUE(r.WaitFor(3));
    EXPECT_EQ(r.Take()[2].Data, Dword(1));
    DWORD v = 0;
    EXPECT_EQ(read(v), 0);
    EXPECT_EQ(v, 1u);

    // Another registry, made elsewhere and moved into place.
    const std::string other = root_.HostPath("other");
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    std::vector<std::string> add{"/usr/bin/env", "DORMIVO_ROOT=" + other};
    for (const std::string& word :
         TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-reg"), "add", "HKLM\\System\\State\\Hardware", "-v",
                                      "HeadSet", "-t", "REG_DWORD", "-d", "7"})) {
        add.push_back(word);
    }
    const TestSupport::ProcessResult made = TestSupport::RunProcess(add);
    ASSERT_EQ(made.ExitCode, 0) << made.Stderr;
    sqlite3* db = nullptr;  // the last connection's close folds the WAL into the file
    ASSERT_EQ(sqlite3_open((other + "/registry.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    ASSERT_FALSE(TestSupport::FileExists(other + "/registry.db-wal"));
    const std::size_t before = r.Count();
    ASSERT_EQ(::rename((other + "/registry.db").c_str(), root_.HostPath("registry.db").c_str()), 0);
    ASSERT_TRUE(r.WaitFor(before + 1));
    EXPECT_EQ(r.Take().back().Data, Dword(7));
    EXPECT_EQ(read(v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
}

}  // namespace
