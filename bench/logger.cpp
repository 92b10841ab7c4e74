// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger's hot paths, each beside a reference measured in the same run:
//  - a disabled zone check, beside an empty call that is really made (never inlined);
//  - one enabled line of a message of 16, 256, 1,024 or 2,000 characters, with and without
//    integer conversions, to the log file only, beside one write(2) of the very bytes the
//    logger appended to its file, on a file opened for appending as the log file is;
//  - the same lines to the debugger output only (standard error, sent to a file here),
//    beside one write(2) of the very UTF-8 bytes that reached standard error;
//  - file lines from four threads at once, beside four threads writing the same bytes;
//  - the floor of each line: the output of the same line already made, without formatting,
//    as a line does it (the close count, the log file's writer or the debugger output).
// The reference bytes are taken from what the logger wrote, so both sides write the same.
// The line and the floor run beside their reference in turn, within one benchmark
// (BM_LinePaired, BM_LineFloorPaired): blocks of 500 lines of ours and 500 writes of the
// reference, 40 of each, every other pair in the other order, so that both sides meet the
// same state of the machine; each reports both sides' median and fastest block, per line
// (ours_p50_ns, ref_p50_ns, ours_min_ns, ref_min_ns). BM_Line is the line alone, for the
// profile and the instruction counts.
// Heap allocations are counted at malloc (bench/support/HeapCount.cpp), C code included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef DORMIVO_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"
#include "bench/support/BenchSetup.h"
#include "bench/support/HeapCount.h"
#include "bench/support/ReadBack.h"
#include "bench/support/Stats.h"
#include "dormivo/Debug.h"
#include "dormivo/Files.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"

namespace {

constexpr int kLineIterations = 20000;  // at 2 KiB a line, 40 MiB per run and file
constexpr int kBlock = 500;             // lines in a block of the paired cases
constexpr int kBlocks = kLineIterations / kBlock;
constexpr int kMessageLengths[] = {16, 256, 1024, 2000};

struct BenchDevice {
    std::string Root;
    std::string LogPath;  // the logger's file, on the host
    std::unique_ptr<TellixContext> Logger;
    std::optional<BenchSupport::StderrToFile> Stderr;  // while a debugger case runs

    BenchDevice() {
        char pattern[] = "/tmp/dormivo-bench-logger.XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        Root = dir;
        LogPath = Root + "/Tellixer/benchlog.log";
        PlatformTest::SetDeviceRoot(Root);
        PlatformTest::SetModuleFileName(u"\\bench\\benchlog");
        PlatformTest::CaptureDebugOutput();
        {
            // The first start creates the settings; then both outputs, so that the log file
            // is open. Each case chooses its output bits in the started context.
            TellixContext first;
            if (StartLogger(first) != 1) std::abort();
            DeleteCriticalSection(&first.m_csLock);
        }
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TELLIX_SETTINGS_KEY, 0, 0, &h) != 0) std::abort();
        const DWORD both = 3;
        RegSetValueExW(h, u"OutputType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&both), sizeof both);
        RegCloseKey(h);
        Logger = std::make_unique<TellixContext>();
        if (StartLogger(*Logger) != 1) std::abort();
        g_pLogger.store(Logger.get());
        PlatformTest::TakeDebugLines();
        PlatformTest::StopDebugCapture();
    }
    ~BenchDevice() {
        CloseLoggerContext(*Logger);
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }

    void SetOutputType(WORD type) { Logger->m_GlobalSetting.OutputType = type; }

    // Standard error goes to a file of the root for the debugger cases.
    void RedirectStderr() { Stderr.emplace(Root + "/stderr.txt"); }
    void RestoreStderr() { Stderr.reset(); }
    void TruncateLog() const {
        if (::truncate(LogPath.c_str(), 0) != 0) std::abort();
    }
};

BenchDevice& Device() {
    static BenchDevice device;
    return device;
}

void ReportAllocations(benchmark::State& state, long long before) {
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(HeapCount::Total() - before), benchmark::Counter::kAvgIterations);
}

// ---- zone check ----

__attribute__((noipa)) BOOL EmptyCall(DWORD zone, DWORD severity) {
    asm volatile("" : : "r"(zone), "r"(severity));
    return FALSE;
}

void BM_EmptyCall(benchmark::State& state) {
    const long long before = HeapCount::Total();
    for (auto _ : state) benchmark::DoNotOptimize(EmptyCall(65, 2));
    ReportAllocations(state, before);
}
BENCHMARK(BM_EmptyCall);

void BM_DisabledZoneCheck(benchmark::State& state) {
    Device();
    const long long before = HeapCount::Total();
    for (auto _ : state) benchmark::DoNotOptimize(IsZoneEnabled(65, 2));  // threshold 3: no
    ReportAllocations(state, before);
}
BENCHMARK(BM_DisabledZoneCheck);

// ---- one line ----

// A message of exactly `length` characters, plain or with three integer conversions.
struct Message {
    std::u16string Text;  // the %s value
    bool WithIntegers;

    Message(int length, bool withIntegers) : WithIntegers(withIntegers) {
        // "0x00100000;120;4294967295;" is 26 characters.
        const int textLength = withIntegers ? length - 26 : length;
        static constexpr char16_t kWords[] = u"CDormivo::ToggleState power transition ";
        for (int i = 0; i + 1 < textLength; ++i) Text.push_back(kWords[i % (sizeof kWords / 2 - 1)]);
        Text.push_back(u'\n');
    }
    // As TELLIX_LOG writes it: the zone check, then the print at the location.
    void Log() const {
        if (!IsZoneEnabled(65, 3)) return;
        if (WithIntegers) {
            LogPrintAt(65, 3, 0, u".\\Dormivo", 120, u"0x%08X;%d;%u;%s", 0x00100000u, 120, 4294967295u, Text.c_str());
        } else {
            LogPrintAt(65, 3, 0, u".\\Dormivo", 120, u"%s", Text.c_str());
        }
    }
};

enum Output : WORD { kDebugger = 1, kFile = 2 };

// The bytes one line of the message puts on the output: read back from the log file, or
// from standard error's file.
std::string LineBytes(BenchDevice& d, const Message& m, Output output) {
    const std::string path = output == kFile ? d.LogPath : d.Root + "/stderr.txt";
    d.SetOutputType(output);
    const off_t start = BenchSupport::FileSize(path);
    m.Log();
    return BenchSupport::ReadFrom(path, start);
}

void SetLineLabel(benchmark::State& state, std::size_t bytes) { state.counters["bytes"] = static_cast<double>(bytes); }

// What every line case sets up from its arguments (output, chars, ints) and puts back: the
// message, the bytes one line of it puts on the output, and standard error sent to its file
// for the debugger lines while the case runs.
struct LineCase {
    benchmark::State& state;
    BenchDevice& d;
    const Output output;
    const Message m;
    std::string bytes;

    explicit LineCase(benchmark::State& s)
        : state(s),
          d(Device()),
          output(static_cast<Output>(s.range(0))),
          m(static_cast<int>(s.range(1)), s.range(2) != 0) {
        if (output == kDebugger) d.RedirectStderr();
        d.TruncateLog();
        bytes = LineBytes(d, m, output);
    }
    ~LineCase() {
        SetLineLabel(state, bytes.size());
        d.TruncateLog();
        if (output == kDebugger) d.RestoreStderr();
    }
    LineCase(const LineCase&) = delete;
    LineCase& operator=(const LineCase&) = delete;
};

// Ours: IsZoneEnabled and LogPrintAt, as TELLIX_LOG does.
void BM_Line(benchmark::State& state) {
    const LineCase c(state);
    c.d.SetOutputType(c.output);
    const long long before = HeapCount::Total();
    for (auto _ : state) c.m.Log();
    ReportAllocations(state, before);
}

// The reference: one write(2) of the same bytes to the same kind of file (standard error,
// which goes to a file, for the debugger lines).
class WriteReference {
  public:
    WriteReference(BenchDevice& d, Output output, std::string bytes)
        : bytes_(std::move(bytes)), path_(d.Root + "/reference.bin"), fd_(STDERR_FILENO), file_(output == kFile) {
        if (file_) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) std::abort();
    }
    ~WriteReference() {
        if (file_) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    void operator()() const { benchmark::DoNotOptimize(::write(fd_, bytes_.data(), bytes_.size())); }

  private:
    std::string bytes_;
    std::string path_;
    int fd_;
    bool file_;
};

using BenchSupport::Median;

// Blocks of ours and of the reference in turn (every other pair in the other order); the
// manual time is ours per line; heap allocations are ours.
template <class Ours, class Reference>
void RunPaired(benchmark::State& state, const Ours& ours, const Reference& reference) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> oursNs, refNs;
    long long allocations = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double blockNs[2] = {0, 0};  // ours, reference
        for (int side : {oursFirst ? 0 : 1, oursFirst ? 1 : 0}) {
            const long long heapBefore = HeapCount::Total();
            const auto start = Clock::now();
            for (int i = 0; i < kBlock; ++i) side == 0 ? ours() : reference();
            blockNs[side] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlock;
            if (side == 0) allocations += HeapCount::Total() - heapBefore;
        }
        oursFirst = !oursFirst;
        oursNs.push_back(blockNs[0]);
        refNs.push_back(blockNs[1]);
        state.SetIterationTime(blockNs[0] * 1e-9);
    }
    state.counters["ours_p50_ns"] = Median(oursNs);
    state.counters["ref_p50_ns"] = Median(refNs);
    state.counters["ours_min_ns"] = *std::min_element(oursNs.begin(), oursNs.end());
    state.counters["ref_min_ns"] = *std::min_element(refNs.begin(), refNs.end());
    state.counters["allocs/iter"] = static_cast<double>(allocations) / (static_cast<double>(oursNs.size()) * kBlock);
}

// The line beside one write(2) of its bytes.
void BM_LinePaired(benchmark::State& state) {
    const LineCase c(state);
    const WriteReference reference(c.d, c.output, c.bytes);
    c.d.SetOutputType(c.output);
    RunPaired(
        state, [&c] { c.m.Log(); }, reference);
}

// The floor under a line: what a line cannot do without, with the line already made: the
// close count and the write of the same bytes through the log file's writer, or the debugger
// output of the same line under the forced-end guard. What a line costs above this is
// formatting it. Beside one write(2) of the same bytes.
void BM_LineFloorPaired(benchmark::State& state) {
    const LineCase c(state);
    const bool toFile = c.output == kFile;
    const std::u16string line =
        toFile ? std::u16string(reinterpret_cast<const char16_t*>(c.bytes.data()), c.bytes.size() / sizeof(char16_t))
               : Utf8ToWide(c.bytes);
    TellixContext& ctx = *c.d.Logger;
    const WriteReference reference(c.d, c.output, c.bytes);
    RunPaired(
        state,
        [&] {
            // As a line's output: the park and the close count; the file through its
            // writer, without a lock; the debugger line under the forced-end guard.
            if (toFile) {
                ParkIfTerminated();
                g_nLoggerCallsEntering.fetch_add(1, std::memory_order_seq_cst);
                DWORD written = 0;
                ctx.m_LogWriter.Write(line.data(), static_cast<DWORD>(line.size() * sizeof(char16_t)), &written);
                g_nLoggerCallsEntering.fetch_sub(1, std::memory_order_seq_cst);
            } else {
                const Platform::LibraryCallGuard call;
                g_nLoggerCallsEntering.fetch_add(1, std::memory_order_seq_cst);
                OutputDebugLine(line.data(), line.size());
                g_nLoggerCallsEntering.fetch_sub(1, std::memory_order_seq_cst);
            }
        },
        reference);
}

void LineCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"output", "chars", "ints"});
    for (const WORD output : {kFile, kDebugger}) {
        for (const int ints : {0, 1}) {
            for (const int length : kMessageLengths) b->Args({output, length, ints});
        }
    }
}
BENCHMARK(BM_Line)->Apply(LineCases)->Iterations(kLineIterations);
BENCHMARK(BM_LinePaired)->Apply(LineCases)->Iterations(kBlocks)->UseManualTime();
BENCHMARK(BM_LineFloorPaired)->Apply(LineCases)->Iterations(kBlocks)->UseManualTime();

// ---- four threads ----

const Message& ThreadMessage() {
    static const Message m(16, false);
    return m;
}

void BM_LineFourThreads(benchmark::State& state) {
    BenchDevice& d = Device();
    if (state.thread_index() == 0) {
        d.TruncateLog();
        d.SetOutputType(kFile);
    }
    const Message& m = ThreadMessage();
    const long long before = HeapCount::Total();
    for (auto _ : state) m.Log();
    if (state.thread_index() == 0) ReportAllocations(state, before);
}
BENCHMARK(BM_LineFourThreads)->Iterations(kLineIterations / 4)->Threads(4);

int g_referenceFd = -1;
std::string g_threadBytes;

void BM_LineFourThreadsWriteReference(benchmark::State& state) {
    BenchDevice& d = Device();
    if (state.thread_index() == 0) {
        d.TruncateLog();
        g_threadBytes = LineBytes(d, ThreadMessage(), kFile);
        d.SetOutputType(0);
        g_referenceFd =
            ::open((d.Root + "/reference4.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }
    // The threads start their loops together, after thread 0 has set up.
    const long long before = HeapCount::Total();
    for (auto _ : state) benchmark::DoNotOptimize(::write(g_referenceFd, g_threadBytes.data(), g_threadBytes.size()));
    if (state.thread_index() == 0) ReportAllocations(state, before);
    if (state.thread_index() == 0) {
        ::close(g_referenceFd);
        g_referenceFd = -1;
    }
}
BENCHMARK(BM_LineFourThreadsWriteReference)->Iterations(kLineIterations / 4)->Threads(4);

#ifdef DORMIVO_BENCH_SPDLOG
// spdlog's synchronous file logger, a flush after each line, on the same line as UTF-8.
void BM_SpdlogFlushEachLine(benchmark::State& state) {
    BenchDevice& d = Device();
    const std::string line = WideToUtf8(ThreadMessage().Text);
    auto logger = spdlog::basic_logger_mt("bench", d.Root + "/spdlog.log", true);
    logger->set_pattern("[A][E][benchlog][DefaultZ]Dormivo#120;%v");
    logger->flush_on(spdlog::level::trace);
    const std::string text = line.substr(0, line.size() - 1);  // spdlog adds the line end
    const long long before = HeapCount::Total();
    for (auto _ : state) logger->info(text);
    ReportAllocations(state, before);
    spdlog::drop("bench");
}
BENCHMARK(BM_SpdlogFlushEachLine)->Iterations(kLineIterations);
#endif

}  // namespace

BENCHMARK_MAIN();
