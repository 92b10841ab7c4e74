// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger as a host meets it: libdormivo.so loaded with dlopen, its lines written through
// the exported calls (IsZoneEnabled, then LogPrintAtV, as TELLIX_LOG makes them), each case
// beside a reference measured in the same run:
//  - one line of a message of 16, 256, 1,024 or 2,000 characters to the log file only,
//    beside one write(2) of the very bytes the library appended, on a file opened for
//    appending as the log file is and holding what the log file holds (so that both sides'
//    lines land at the same offsets); and to the debugger output only (standard error, sent
//    to a file), beside one write(2) of the very UTF-8 bytes that reached standard error;
//  - eight threads logging 16-character file lines at once, beside eight threads each doing
//    one write(2) of the same bytes per line to one O_APPEND file, and beside eight threads
//    logging the same text through spdlog's thread-safe file sink with a flush after every
//    line (where spdlog's development files are installed);
//  - the same eight threads through the two calls a host built before the one-call print
//    makes (SetLogLocation, then LogPrintV, which write the line under the lock).
// Heap allocations of the one-line cases are counted at malloc (support/HeapCount.cpp).
// Both sides of a case run in turn within one iteration (every other iteration in the other
// order), so each iteration gives its own ratio; the counters are the medians of those ratios
// and of each side's time per line, and the ratio of the sides' fastest iterations.
// The library reads its settings at load: each output is a load of its own, with OutputType
// set in the registry first.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef DORMIVO_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "bench/support/BenchSetup.h"
#include "bench/support/HeapCount.h"
#include "bench/support/ReadBack.h"
#include "bench/support/Stats.h"
#include "dormivo/Registry.h"
#include "dormivo/Tellix.h"

namespace {

constexpr int kBlock = 500;  // lines per side and iteration (per thread in the thread cases)
constexpr int kIterations = 40;
constexpr int kThreads = 8;
constexpr DWORD kZone = 100;  // a zone of the bench's own, registered through the library
constexpr DWORD kSeverity = 3;
constexpr WCHAR kSettingsKey[] = u"SOFTWARE\\ZNK\\Tellixer";

using IsZoneEnabledFn = BOOL (*)(DWORD, DWORD);
using SetLogLocationFn = BOOL (*)(DWORD, DWORD, DWORD, LPCWSTR, LONG);
using LogPrintVFn = BOOL (*)(LPCWSTR, const FormatArg*, std::size_t);
using LogPrintAtVFn = BOOL (*)(DWORD, DWORD, DWORD, LPCWSTR, LONG, LPCWSTR, const FormatArg*, std::size_t);
using RegisterZoneFn = BOOL (*)(DWORD, LPCWSTR, LPCWSTR, LONG);

enum Output : DWORD { kDebugger = 1, kFile = 2 };

// A device root of its own, with standard error sent to a file of it (never the terminal).
class Root {
  public:
    Root() {
        char pattern[] = "/tmp/dormivo-bench-logger-api.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        path_ = dir;
        ::setenv("DORMIVO_ROOT", path_.c_str(), 1);
        PlatformTest::SetDeviceRoot(path_);
        stderr_.emplace(StderrPath());
    }
    ~Root() {
        stderr_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    const std::string& Path() const { return path_; }
    std::string StderrPath() const { return path_ + "/stderr.txt"; }

  private:
    std::string path_;
    std::optional<BenchSupport::StderrToFile> stderr_;
};

Root& TheRoot() {
    static Root root;
    return root;
}

// The library loaded with the given outputs, its zone registered, and its log file found.
class LoadedLogger {
  public:
    explicit LoadedLogger(Output output) : output_(output) {
        BenchSupport::SetRegistryDword(kSettingsKey, u"OutputType", output);
        library_ = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) std::abort();
        isZoneEnabled_ = Symbol<IsZoneEnabledFn>("_Z13IsZoneEnabledjj");
        setLogLocation_ = Symbol<SetLogLocationFn>("_Z14SetLogLocationjjjPKDsi");
        logPrintV_ = Symbol<LogPrintVFn>("_Z9LogPrintVPKDsPK9FormatArgm");
        logPrintAtV_ = Symbol<LogPrintAtVFn>("_Z11LogPrintAtVjjjPKDsiS0_PK9FormatArgm");
        const auto registerZone = Symbol<RegisterZoneFn>("_Z12RegisterZonejPKDsS0_i");
        registerZone(kZone, u"BenchZ", u".\\Bench", 1);
        if (!isZoneEnabled_(kZone, kSeverity)) std::abort();
        const std::string folder = TheRoot().Path() + "/Tellixer";
        if (DIR* dir = ::opendir(folder.c_str()); dir != nullptr) {
            while (const dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') logPath_ = folder + "/" + entry->d_name;
            }
            ::closedir(dir);
        }
        if (output == kFile && logPath_.empty()) std::abort();
    }
    ~LoadedLogger() { ::dlclose(library_); }
    LoadedLogger(const LoadedLogger&) = delete;
    LoadedLogger& operator=(const LoadedLogger&) = delete;

    // TELLIX_LOG(kZone, kSeverity, u".\\Dormivo", u"%s", text).
    void Log(const std::u16string& text) const {
        if (isZoneEnabled_(kZone, kSeverity)) {
            const FormatArg args[] = {MakeFormatArg(text.c_str())};
            logPrintAtV_(kZone, kSeverity, 0, u".\\Dormivo", 120, u"%s", args, 1);
        }
    }
    // The same line through the older pair of calls.
    void LogInTwoCalls(const std::u16string& text) const {
        if (isZoneEnabled_(kZone, kSeverity) && setLogLocation_(kZone, kSeverity, 0, u".\\Dormivo", 120)) {
            const FormatArg args[] = {MakeFormatArg(text.c_str())};
            logPrintV_(u"%s", args, 1);
        }
    }
    // The bytes one line of the text puts on the output.
    std::string LineBytes(const std::u16string& text, bool twoCalls = false) const {
        const std::string path = output_ == kFile ? logPath_ : TheRoot().StderrPath();
        const off_t start = BenchSupport::FileSize(path);
        twoCalls ? LogInTwoCalls(text) : Log(text);
        return BenchSupport::ReadFrom(path, start);
    }

    const std::string& LogPath() const { return logPath_; }

  private:
    template <class F>
    F Symbol(const char* name) const {
        void* address = ::dlsym(library_, name);
        if (address == nullptr) std::abort();
        return reinterpret_cast<F>(address);
    }

    Output output_;
    void* library_ = nullptr;
    std::string logPath_;
    IsZoneEnabledFn isZoneEnabled_ = nullptr;
    SetLogLocationFn setLogLocation_ = nullptr;
    LogPrintVFn logPrintV_ = nullptr;
    LogPrintAtVFn logPrintAtV_ = nullptr;
};

// A message of exactly `length` characters, its line feed last.
std::u16string MessageText(int length) {
    std::u16string text;
    static constexpr char16_t kWords[] = u"CDormivo::ToggleState power transition ";
    for (int i = 0; i + 1 < length; ++i) text.push_back(kWords[i % (sizeof kWords / 2 - 1)]);
    text.push_back(u'\n');
    return text;
}

// An O_APPEND file of the root (standard error, already a file, for the debugger lines). A
// file of its own starts with the bytes the log file holds (its byte-order mark and header
// line, the lines so far), so that the reference's lines land at the very offsets of the
// file that the logger's do: the kernel copies a line into the file's page faster at some
// offsets than at others.
class AppendFile {
  public:
    AppendFile(const std::string& name, bool own, const std::string& like = {})
        : path_(TheRoot().Path() + "/" + name), own_(own) {
        fd_ = own ? ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600) : STDERR_FILENO;
        if (fd_ < 0) std::abort();
        if (own && !like.empty()) Write(BenchSupport::ReadFrom(like, 0));
    }
    ~AppendFile() {
        if (!own_) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    void Write(const std::string& bytes) const { benchmark::DoNotOptimize(::write(fd_, bytes.data(), bytes.size())); }

  private:
    std::string path_;
    bool own_;
    int fd_ = -1;
};

using BenchSupport::Median;

// The sides of a case, each timed per line over its block, in turn within each iteration
// (the order turned every iteration). Counters: each side's median and fastest time per
// line, and the median and fastest of each iteration's ratio of side 0 to every other side.
void RunSides(benchmark::State& state, const std::vector<std::string>& names,
              const std::vector<std::function<double()>>& sides) {
    std::vector<std::vector<double>> ns(sides.size());
    std::vector<std::vector<double>> ratios(sides.size());
    std::size_t first = 0;
    for (auto _ : state) {
        std::vector<double> now(sides.size());
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const std::size_t side = (first + k) % sides.size();
            now[side] = sides[side]();
        }
        first = (first + 1) % sides.size();
        for (std::size_t side = 0; side < sides.size(); ++side) {
            ns[side].push_back(now[side]);
            if (side != 0) ratios[side].push_back(now[0] / now[side]);
        }
        state.SetIterationTime(now[0] * 1e-9);
    }
    for (std::size_t side = 0; side < sides.size(); ++side) {
        state.counters[names[side] + "_p50_ns"] = Median(ns[side]);
        state.counters[names[side] + "_min_ns"] = *std::min_element(ns[side].begin(), ns[side].end());
        if (side == 0) continue;
        state.counters["ratio_" + names[side] + "_p50"] = Median(ratios[side]);
        state.counters["ratio_" + names[side] + "_fastest"] =
            *std::min_element(ns[0].begin(), ns[0].end()) / *std::min_element(ns[side].begin(), ns[side].end());
    }
}

// One thread's block of kBlock calls, timed per line.
template <class F>
double TimeBlock(const F& f) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock;
}

// kThreads threads, released together, each making kBlock calls; the time from the release
// to the last one's end, per line of one thread.
template <class F>
double TimeThreads(const F& f) {
    using Clock = std::chrono::steady_clock;
    std::latch ready(kThreads + 1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.count_down();
            while (!go.load(std::memory_order_acquire)) {}
            for (int i = 0; i < kBlock; ++i) f();
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock;
}

// One line through the exported calls, beside one write(2) of its bytes.
void BM_ApiLinePaired(benchmark::State& state) {
    TheRoot();
    const Output output = static_cast<Output>(state.range(0));
    const std::u16string text = MessageText(static_cast<int>(state.range(1)));
    const LoadedLogger logger(output);
    const std::string bytes = logger.LineBytes(text);
    const AppendFile reference("reference.bin", output == kFile, logger.LogPath());
    long long allocations = 0;
    long long lines = 0;
    RunSides(state, {"ours", "write"},
             {[&] {
                  const long long before = HeapCount::Total();
                  const double ns = TimeBlock([&] { logger.Log(text); });
                  allocations += HeapCount::Total() - before;
                  lines += kBlock;
                  return ns;
              },
              [&] { return TimeBlock([&] { reference.Write(bytes); }); }});
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["allocs/iter"] = static_cast<double>(allocations) / static_cast<double>(lines);
}
BENCHMARK(BM_ApiLinePaired)
    ->ArgNames({"output", "chars"})
    ->ArgsProduct({{kFile, kDebugger}, {16, 256, 1024, 2000}})
    ->Iterations(kIterations)
    ->UseManualTime();

// Eight threads at once: file lines through the exported calls, beside the same write(2)s
// and spdlog's thread-safe file sink flushed after every line.
void BM_ApiEightThreads(benchmark::State& state) {
    TheRoot();
    const std::u16string text = MessageText(16);
    const LoadedLogger logger(kFile);
    const std::string bytes = logger.LineBytes(text);
    if (logger.LineBytes(text, true) != bytes) std::abort();  // both ways write the same line
    const AppendFile reference("reference8.bin", true, logger.LogPath());
    std::vector<std::string> names = {"ours", "write", "twocalls"};
    std::vector<std::function<double()>> sides = {[&] { return TimeThreads([&] { logger.Log(text); }); },
                                                  [&] { return TimeThreads([&] { reference.Write(bytes); }); },
                                                  [&] { return TimeThreads([&] { logger.LogInTwoCalls(text); }); }};
#ifdef DORMIVO_BENCH_SPDLOG
    // The same line as UTF-8 (spdlog writes no other), its pattern the line's prefix.
    auto spd = spdlog::basic_logger_mt("bench-api", TheRoot().Path() + "/spdlog.log", true);
    spd->set_pattern("[A][W][bench_lo][BenchZ]Dormivo#120;%v");
    spd->flush_on(spdlog::level::trace);
    const std::string line = WideToUtf8(text);
    const std::string message = line.substr(0, line.size() - 1);  // spdlog adds the line end
    names.push_back("spdlog");
    sides.push_back([&] { return TimeThreads([&] { spd->info(message); }); });
#endif
    RunSides(state, names, sides);
    state.counters["bytes"] = static_cast<double>(bytes.size());
#ifdef DORMIVO_BENCH_SPDLOG
    spdlog::drop("bench-api");
#endif
}
BENCHMARK(BM_ApiEightThreads)->Iterations(kIterations)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
