// From WriteMsgQueue of an idle transition to the host's change-state callback, through the
// real library, beside a bare POSIX message queue wake-up between two threads.
//
// Both measure the same round: the writer writes one message, the blocked reader wakes and
// acknowledges through an atomic, the writer sees the acknowledgement. Only that round is
// timed (manual time); the host's window messages are drained outside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "Dormivo/Dormivo.h"
#include "Platform/MsgQueue.h"
#include "Platform/Power.h"
#include "Platform/Registry.h"
#include "Platform/TestControl.h"
#include "Platform/Window.h"
#include "Runtime/WideString.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_acks{0};

void OnChangeState(void*, DWORD code) {
    if (code == TOGGLE_STATE) g_acks.fetch_add(1, std::memory_order_release);
}

void WaitForAck(std::uint64_t target) {
    while (g_acks.load(std::memory_order_acquire) < target) {
    }
}

// A device root of the benchmark's own, with the logger's settings chosen for the run.
class BenchRoot {
public:
    explicit BenchRoot(bool logToFile) {
        char pattern[] = "/tmp/dormivo-bench.XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
        // The library's files follow $DORMIVO_ROOT; the registry needs telling, since it
        // keeps its database open across runs.
        ::setenv("DORMIVO_ROOT", path_.c_str(), 1);
        PlatformTest::SetDeviceRoot(path_);
        // Monitor lines off, or to the log file only: never to the terminal.
        SetDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", logToFile ? 2 : 0);
        SetDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DefaultZone", u"OutputEnable", logToFile ? 1 : 0);
    }
    ~BenchRoot() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

private:
    static void SetDword(LPCWSTR path, LPCWSTR name, DWORD value) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &key, &disposition) == ERROR_SUCCESS) {
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
            RegCloseKey(key);
        }
    }
    std::string path_;
};

void BM_HostCallbackFromWrite(benchmark::State& state) {
    BenchRoot root(state.range(0) != 0);
    void* library = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        state.SkipWithError(::dlerror());
        return;
    }
    auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(library, "InitDormivo"));
    auto deinit = reinterpret_cast<void (*)()>(::dlsym(library, "DeInitDormivo"));
    // A host as it really runs: with its plug-in window, so each transition is also posted.
    HWND window = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"bench");
    static int param = 1;
    PowerStateStruct record{nullptr, 1, &OnChangeState, &param};  // method 1: toggles only
    init(&record);

    char name[32];
    std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(::getpid()));
    MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
    HANDLE queue = OpenMsgQueueByName(Utf8ToWide(name).c_str(), &options);
    MSG msg{};
    if (queue == nullptr) {
        state.SkipWithError("no monitor queue");
    } else {
        const POWER_BROADCAST idle{PBT_TRANSITION, POWER_STATE_IDLE, 0, {0}};
        for (auto _ : state) {
            const std::uint64_t target = g_acks.load() + 1;
            const auto start = Clock::now();
            WriteMsgQueue(queue, &idle, sizeof idle, 0, 0);
            WaitForAck(target);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
        }
        CloseMsgQueue(queue);
    }
    deinit();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    DestroyWindow(window);
    ::dlclose(library);
}
BENCHMARK(BM_HostCallbackFromWrite)->ArgName("log_file")->Arg(0)->Arg(1)->UseManualTime();

void BM_BarePosixQueueWakeUp(benchmark::State& state) {
    const std::string name = "/dormivo-bench-bare-" + std::to_string(::getpid());
    mq_attr attr{};
    attr.mq_maxmsg = 3;
    attr.mq_msgsize = 216;
    ::mq_unlink(name.c_str());
    const mqd_t queue = ::mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (queue == static_cast<mqd_t>(-1)) {
        state.SkipWithError("mq_open failed");
        return;
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buffer[216];
        while (!done.load()) {
            if (::mq_receive(queue, buffer, sizeof buffer, nullptr) >= 16) g_acks.fetch_add(1, std::memory_order_release);
        }
    });
    const POWER_BROADCAST idle{PBT_TRANSITION, POWER_STATE_IDLE, 0, {0}};
    for (auto _ : state) {
        const std::uint64_t target = g_acks.load() + 1;
        const auto start = Clock::now();
        ::mq_send(queue, reinterpret_cast<const char*>(&idle), sizeof idle, 0);
        WaitForAck(target);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    done.store(true);
    const char stop[16] = {};
    ::mq_send(queue, stop, sizeof stop, 0);
    reader.join();
    ::mq_close(queue);
    ::mq_unlink(name.c_str());
}
BENCHMARK(BM_BarePosixQueueWakeUp)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
