// The logger's two hot paths, each beside a reference measured in the same run:
//  - a disabled zone check, beside an empty call;
//  - one enabled line to the log file only, beside one write(2) of the same bytes (and an
//    lseek(2) + write(2) pair, the floor of a seek before each line) and beside spdlog's
//    synchronous file logger with a flush after each line; alone and on 4 threads.
// Heap allocations are counted by a replaced operator new and shown per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "Platform/Debug.h"
#include "Platform/Registry.h"
#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"

namespace {

std::atomic<long long> g_allocations{0};

}  // namespace

// The replaced operators pair malloc with free; GCC sees through the pairing of the
// library's inlined new/delete calls and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kFileIterations = 200000;

// The message that each enabled-line benchmark writes, and the exact line the logger makes of it.
constexpr char16_t kMessage[] = u"CDormivo::ToggleState\n";

struct BenchDevice {
    std::string Root;
    std::unique_ptr<TellixContext> Logger;
    std::u16string Line;      // the logger's file line for kMessage
    std::string LineUtf8;     // the same text for spdlog
    std::string LineBytes;    // its UTF-16LE bytes for write(2)

    BenchDevice() {
        char pattern[] = "/tmp/dormivo-bench-logger.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        Root = dir;
        PlatformTest::SetDeviceRoot(Root);
        PlatformTest::SetModuleFileName(u"\\bench\\benchlog");
        PlatformTest::CaptureDebugOutput();
        {
            // First load creates the settings; then file output only.
            TellixContext first;
            if (StartLogger(first) != 1) std::abort();
            DeleteCriticalSection(&first.m_csLock);
        }
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TELLIX_SETTINGS_KEY, 0, 0, &h) != 0) std::abort();
        const DWORD two = 2;
        RegSetValueExW(h, u"OutputType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), sizeof two);
        RegCloseKey(h);
        Logger = std::make_unique<TellixContext>();
        if (StartLogger(*Logger) != 1) std::abort();
        g_pLogger.store(Logger.get());
        PlatformTest::TakeDebugLines();
        PlatformTest::StopDebugCapture();

        WCHAR line[TELLIX_MESSAGE_CHARS + 1];
        const WCHAR* message = kMessage;
        const std::size_t n = FormatWide(line, TELLIX_MESSAGE_CHARS + 1, u"[A][E][%s][DefaultZ]Dormivo#%d;%s\n",
                                         u"benchlog", 120, message);
        Line.assign(line, n);
        LineUtf8 = WideToUtf8(Line);
        LineBytes.assign(reinterpret_cast<const char*>(Line.data()), Line.size() * sizeof(char16_t));
    }
    ~BenchDevice() {
        CloseLoggerContext(*Logger);
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }
};

BenchDevice& Device() {
    static BenchDevice device;
    return device;
}

void ReportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

__attribute__((noinline)) BOOL EmptyCall(DWORD zone, DWORD severity) {
    benchmark::DoNotOptimize(zone);
    benchmark::DoNotOptimize(severity);
    return FALSE;
}

void BM_EmptyCall(benchmark::State& state) {
    const long long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(EmptyCall(65, 2));
    ReportAllocations(state, before);
}
BENCHMARK(BM_EmptyCall);

void BM_DisabledZoneCheck(benchmark::State& state) {
    Device();
    const long long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(IsZoneEnabled(65, 2));  // threshold 3: no
    ReportAllocations(state, before);
}
BENCHMARK(BM_DisabledZoneCheck);

void BM_EnabledLineToFile(benchmark::State& state) {
    Device();
    const long long before = g_allocations.load();
    for (auto _ : state) {
        if (IsZoneEnabled(65, 3) && SetLogLocation(65, 3, 0, u".\\Dormivo", 120)) LogPrint(u"%s", kMessage);
    }
    ReportAllocations(state, before);
}
BENCHMARK(BM_EnabledLineToFile)->Iterations(kFileIterations);
BENCHMARK(BM_EnabledLineToFile)->Iterations(kFileIterations / 4)->Threads(4);

int g_writeFd = -1;

void BM_WriteSameBytes(benchmark::State& state) {
    BenchDevice& d = Device();
    if (state.thread_index() == 0) {
        g_writeFd = ::open((d.Root + "/write.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // The other threads start their loop once thread 0 is past this point.
    const long long before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(g_writeFd, d.LineBytes.data(), d.LineBytes.size()));
    }
    ReportAllocations(state, before);
    if (state.thread_index() == 0) {
        ::close(g_writeFd);
        g_writeFd = -1;
    }
}
BENCHMARK(BM_WriteSameBytes)->Iterations(kFileIterations);
BENCHMARK(BM_WriteSameBytes)->Iterations(kFileIterations / 4)->Threads(4);

// The floor of the logger's file output as the design has it: a seek to the end and a write.
void BM_SeekAndWriteSameBytes(benchmark::State& state) {
    BenchDevice& d = Device();
    const int fd = ::open((d.Root + "/seekwrite.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const long long before = g_allocations.load();
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_END);
        benchmark::DoNotOptimize(::write(fd, d.LineBytes.data(), d.LineBytes.size()));
    }
    ReportAllocations(state, before);
    ::close(fd);
}
BENCHMARK(BM_SeekAndWriteSameBytes)->Iterations(kFileIterations);

std::shared_ptr<spdlog::logger> g_spdlog;

void BM_SpdlogFlushEachLine(benchmark::State& state) {
    BenchDevice& d = Device();
    if (state.thread_index() == 0) {
        g_spdlog = spdlog::basic_logger_mt("bench" + std::to_string(state.threads()), d.Root + "/spdlog.log", true);
        g_spdlog->set_pattern("%v");
        g_spdlog->flush_on(spdlog::level::trace);
    }
    const std::string text = d.LineUtf8.substr(0, d.LineUtf8.size() - 1);  // spdlog adds the line end
    const long long before = g_allocations.load();
    for (auto _ : state) g_spdlog->info(text);
    ReportAllocations(state, before);
    if (state.thread_index() == 0) {
        spdlog::drop(g_spdlog->name());
        g_spdlog.reset();
    }
}
BENCHMARK(BM_SpdlogFlushEachLine)->Iterations(kFileIterations);
BENCHMARK(BM_SpdlogFlushEachLine)->Iterations(kFileIterations / 4)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
