// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// From BroadcastPowerTransition of a transition (as dormivo-power and the bridge send it) to
// the host's change-state callback, through the real library, beside a bare reader that waits
// the way the monitor thread does (ppoll on the queue, then a receive that does not wait) and
// acknowledges at once; the reference is sent the very bytes of the broadcast's record with
// one mq_send.
//
// Both sides time the same round: the writer writes one message, the reader wakes, does its
// work up to the callback, the callback acknowledges through an atomic, the writer sees the
// acknowledgement. Only that round is timed (manual time). Each iteration runs one round of
// each, in turn, so that both meet the same state of the (shared) machine. Two ways for
// messages to come:
//  - gap_us 5000 and 1000000: the writer waits 5 ms or 1 s before each message (not timed),
//    so the reader is asleep in its wait when the message comes and has been for long enough
//    that its data and code have left the caches, as on a device where transitions come
//    seconds apart (the headline cases);
//  - gap_us 300: the same with a reader that slept only 300 µs (warm caches);
//  - gap_us 0: back to back, three messages (the queue's size) written at once after a
//    pause of 1 ms: the first wakes the reader, the other two wait in the queue while it
//    works, and each round's time is divided by three. The reader's work after each callback
//    (the lines it logs then) is part of the round.
// The library runs with the settings of a first start on a new device root (default: every
// line of the monitor on the debugger output, standard error, which goes to a file here),
// with its lines off (OutputType 0), and with the lines to the log file only (OutputType 2).
// The host's window messages are drained outside the timed round. Each case reports both
// sides' median and fastest round; the load cases their median and fastest load
// (round_p50_ns, round_min_ns).
//
// BM_TransitionAllocations runs whole sleep cycles (idle, unattended, resume; unattended and
// resume again after a registry write) and counts the heap allocations of each kind of
// transition, at malloc (bench/support/HeapCount.cpp).
//
// BM_LoadToReady: dlopen of the library and InitDormivo until it returns (the monitor
// thread running), then DeInitDormivo and dlclose, on an existing device root and on a new
// one, beside dlopen and dlclose of an empty library.
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "bench/support/BenchSetup.h"
#include "bench/support/HeapCount.h"
#include "bench/support/Stats.h"
#include "dormivo/Dormivo.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Registry.h"
#include "dormivo/Window.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_acks{0};
std::atomic<DWORD> g_lastCode{0};

void OnChangeState(void*, DWORD code) {
    g_lastCode.store(code, std::memory_order_relaxed);
    g_acks.fetch_add(1, std::memory_order_release);
}

void WaitForAck(std::uint64_t target) {
    while (g_acks.load(std::memory_order_acquire) < target) {}
}

constexpr int kBurst = 3;         // the monitor queue's size
constexpr long kBurstGap = 1000;  // µs between bursts: every burst starts with a sleeping reader

void SleepMicroseconds(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) != 0) {}
}

// The settings a case runs with.
enum Settings : int { kDefault = 0, kLinesOff = 1, kLogFile = 2 };

// A device root of the benchmark's own. Standard error goes to a file in it while it lives:
// the default settings write every monitor line there.
class BenchRoot {
  public:
    explicit BenchRoot(Settings settings) {
        char pattern[] = "/tmp/dormivo-bench.XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
        // The library's files follow $DORMIVO_ROOT; the registry needs telling, since it
        // keeps its database open across runs.
        ::setenv("DORMIVO_ROOT", path_.c_str(), 1);
        PlatformTest::SetDeviceRoot(path_);
        if (settings == kLinesOff) BenchSupport::SetRegistryDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 0);
        if (settings == kLogFile) BenchSupport::SetRegistryDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 2);
        stderr_.emplace(path_ + "/stderr.txt");
    }
    ~BenchRoot() {
        stderr_.reset();
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::optional<BenchSupport::StderrToFile> stderr_;
};

// The library loaded and initialised as a host does it, with its plug-in window.
class LoadedLibrary {
  public:
    LoadedLibrary() {
        library_ = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) return;
        auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(library_, "InitDormivo"));
        deinit_ = reinterpret_cast<void (*)()>(::dlsym(library_, "DeInitDormivo"));
        window_ = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"bench");
        static int param = 1;
        record_ = PowerStateStruct{nullptr, 0, &OnChangeState, &param};  // method 0: pause on unattended
        init(&record_);
        char name[MONITOR_QUEUE_NAME_MIN_CHARS];
        FormatMonitorQueueName(name, sizeof name, static_cast<DWORD>(::getpid()));
        MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, MONITOR_QUEUE_MAX_MESSAGES, MONITOR_QUEUE_MAX_MESSAGE,
                                FALSE};
        queue_ = OpenMsgQueueByName(Utf8ToWide(name).c_str(), &options);
    }
    ~LoadedLibrary() {
        if (library_ == nullptr) return;
        if (queue_ != nullptr) CloseMsgQueue(queue_);
        deinit_();
        DrainWindow();
        DestroyWindow(window_);
        ::dlclose(library_);
    }
    const char* Error() const {
        if (library_ == nullptr) return "libdormivo.so does not load";
        return queue_ == nullptr ? "no monitor queue" : nullptr;
    }
    static void Write(DWORD flags) { BroadcastPowerTransition(flags); }
    static void DrainWindow() {
        HeapCount::Uncounted uncounted;
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
    }

  private:
    void* library_ = nullptr;
    void (*deinit_)() = nullptr;
    HWND window_ = nullptr;
    PowerStateStruct record_{};
    HANDLE queue_ = nullptr;
};

// Each round's time is kept: the median round (and the fastest) say more than the mean on a
// shared machine, where a round that waits for a CPU now and then pulls the mean far up.
class Rounds {
  public:
    explicit Rounds(benchmark::State& state) : state_(state) {
        times_.reserve(static_cast<std::size_t>(state.max_iterations));
    }
    void Add(double seconds) {
        state_.SetIterationTime(seconds);
        times_.push_back(seconds * 1e9);
    }
    ~Rounds() {
        if (times_.empty()) return;
        std::sort(times_.begin(), times_.end());
        state_.counters["round_p50_ns"] = times_[times_.size() / 2];
        state_.counters["round_min_ns"] = times_.front();
    }

  private:
    benchmark::State& state_;
    std::vector<double> times_;
};

void ReportPerIteration(benchmark::State& state, const char* name, long long count) {
    state.counters[name] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

// The reference reader: a thread of its own on a POSIX queue of the monitor queue's size. It
// waits with ppoll, then receives without waiting, as the platform's ReadMsgQueue does, and
// acknowledges each message at once.
class BareReader {
  public:
    BareReader() : name_("/dormivo-bench-bare-" + std::to_string(::getpid())) {
        mq_attr attr{};
        attr.mq_maxmsg = 3;
        attr.mq_msgsize = 4 + 216;
        ::mq_unlink(name_.c_str());
        queue_ = ::mq_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        if (queue_ == static_cast<mqd_t>(-1)) return;
        // The broadcast's record of an idle transition: the three words, then "idle" and its
        // terminator in UTF-16.
        const DWORD words[3] = {PBT_TRANSITION, POWER_STATE_IDLE, 8};
        std::memcpy(message_ + 4, words, sizeof words);
        std::memcpy(message_ + 4 + sizeof words, u"idle", 10);
        reader_ = std::thread([this] {
            char buffer[4 + 216];
            pollfd p{queue_, POLLIN, 0};
            while (!done_.load(std::memory_order_relaxed)) {
                if (::ppoll(&p, 1, nullptr, nullptr) <= 0) continue;
                if (::mq_receive(queue_, buffer, sizeof buffer, nullptr) >= 4 + 16) {
                    acks_.fetch_add(1, std::memory_order_release);
                }
            }
        });
    }
    ~BareReader() {
        if (queue_ == static_cast<mqd_t>(-1)) return;
        done_.store(true);
        const char stop[4] = {};
        ::mq_send(queue_, stop, sizeof stop, 0);
        reader_.join();
        ::mq_close(queue_);
        ::mq_unlink(name_.c_str());
    }
    bool Ok() const { return queue_ != static_cast<mqd_t>(-1); }
    void Write() const { ::mq_send(queue_, message_, sizeof message_, 0); }
    std::atomic<std::uint64_t>& Acks() { return acks_; }

  private:
    std::string name_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
    char message_[4 + 12 + 10] = {};
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> acks_{0};
    std::thread reader_;
};

void WaitFor(const std::atomic<std::uint64_t>& acks, std::uint64_t target) {
    while (acks.load(std::memory_order_acquire) < target) {}
}

// One round: the pause, then `messages` messages written at once, timed until the last is
// acknowledged; the time per message.
template <typename WriteOne>
double Round(long gap, int messages, const std::atomic<std::uint64_t>& acks, WriteOne write) {
    SleepMicroseconds(gap > 0 ? gap : kBurstGap);
    const std::uint64_t target = acks.load() + static_cast<std::uint64_t>(messages);
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) write();
    WaitFor(acks, target);
    return std::chrono::duration<double>(Clock::now() - start).count() / messages;
}

using BenchSupport::Median;

// Ours and the reference in the same iteration: a round through the library, then a round
// through the bare reader (the order turns each iteration), so both see the same machine.
// Reported: each side's median and fastest round (ours_p50_ns, ref_p50_ns, ours_min_ns,
// ref_min_ns) and the heap allocations of ours per message; the manual time is ours.
void BM_Transition(benchmark::State& state) {
    const Settings settings = static_cast<Settings>(state.range(0));
    const long gap = static_cast<long>(state.range(1));
    BenchRoot root(settings);
    LoadedLibrary library;
    BareReader bare;
    if (const char* error = library.Error()) {
        state.SkipWithError(error);
        return;
    }
    if (!bare.Ok()) {
        state.SkipWithError("mq_open failed");
        return;
    }
    const int messages = gap > 0 ? 1 : kBurst;
    auto ours = [&] { library.Write(POWER_STATE_IDLE); };
    auto reference = [&] { bare.Write(); };
    // A few rounds first, untimed (and with a short gap): the first posts to the window grow
    // its message list once.
    for (int i = 0; i < 10; ++i) {
        Round(std::min(gap, 300L), messages, g_acks, ours);
        Round(std::min(gap, 300L), messages, bare.Acks(), reference);
        LoadedLibrary::DrainWindow();
    }
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    oursTimes.reserve(static_cast<std::size_t>(state.max_iterations));
    referenceTimes.reserve(static_cast<std::size_t>(state.max_iterations));
    long long allocations = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        if (!oursFirst) referenceTimes.push_back(Round(gap, messages, bare.Acks(), reference) * 1e9);
        const long long before = HeapCount::Total();
        const double t = Round(gap, messages, g_acks, ours);
        allocations += HeapCount::Total() - before;
        state.SetIterationTime(t);
        oursTimes.push_back(t * 1e9);
        LoadedLibrary::DrainWindow();
        if (oursFirst) referenceTimes.push_back(Round(gap, messages, bare.Acks(), reference) * 1e9);
        oursFirst = !oursFirst;
    }
    // The sleep between messages and the reference's round are outside ours; only the
    // allocations during our rounds count (the reference allocates nothing).
    ReportPerIteration(state, "allocs/msg", allocations / messages);
    state.counters["ours_min_ns"] = *std::min_element(oursTimes.begin(), oursTimes.end());
    state.counters["ref_min_ns"] = *std::min_element(referenceTimes.begin(), referenceTimes.end());
    state.counters["ours_p50_ns"] = Median(oursTimes);
    state.counters["ref_p50_ns"] = Median(referenceTimes);
}
// The reader asleep 5 ms and 1 s: fewer rounds, since each waits its gap (a repetition of the
// 1 s case takes 2 × 8 s).
BENCHMARK(BM_Transition)
    ->ArgNames({"settings", "gap_us"})
    ->Args({kDefault, 5000})
    ->Args({kLinesOff, 5000})
    ->Iterations(200)
    ->UseManualTime();
BENCHMARK(BM_Transition)
    ->ArgNames({"settings", "gap_us"})
    ->Args({kDefault, 1000000})
    ->Args({kLinesOff, 1000000})
    ->Iterations(8)
    ->UseManualTime();
BENCHMARK(BM_Transition)
    ->ArgNames({"settings", "gap_us"})
    ->Args({kDefault, 300})
    ->Args({kDefault, 0})
    ->Args({kLinesOff, 300})
    ->Args({kLinesOff, 0})
    ->Args({kLogFile, 300})
    ->Iterations(1000)
    ->UseManualTime();

// Heap allocations per transition, for each kind of a sleep cycle, at the default settings.
// After each callback the monitor thread gets 2 ms to finish the transition's work (its
// lines after the callback, the decoder module's entry) before the next is counted. Each
// cycle has a second unattended transition (and its resume), after a value written by this
// process (not counted): the registry remembers no value across a write, so that one's
// queries go to the database.
void BM_TransitionAllocations(benchmark::State& state) {
    BenchRoot root(kDefault);
    LoadedLibrary library;
    if (const char* error = library.Error()) {
        state.SkipWithError(error);
        return;
    }
    struct Kind {
        const char* Name;
        long long Allocations = 0;
        int PerCycle = 0;
    };
    enum { kIdle, kUnattended, kResume, kUnattendedAfterWrite };
    Kind kinds[] = {{"idle"}, {"unattended"}, {"resume"}, {"unattended_after_write"}};
    struct Step {
        int Kind;
        DWORD Flags;
    };
    const Step cycle[] = {{kIdle, POWER_STATE_IDLE},
                          {kUnattended, POWER_STATE_UNATTENDED},
                          {kResume, 0x12010000},
                          {kUnattendedAfterWrite, POWER_STATE_UNATTENDED},
                          {kResume, 0x12010000}};
    for (const Step& s : cycle) ++kinds[s.Kind].PerCycle;
    HKEY bench = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Bench", 0, nullptr, 0, 0, nullptr, &bench, nullptr) != ERROR_SUCCESS) {
        state.SkipWithError("no key for the writes");
        return;
    }
    DWORD written = 0;
    const auto runCycle = [&](bool counted) {
        for (const Step& s : cycle) {
            if (s.Kind == kUnattendedAfterWrite) {
                HeapCount::Uncounted uncounted;
                ++written;
                RegSetValueExW(bench, u"N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written), sizeof written);
                SleepMicroseconds(5000);  // the registry's notification thread reads the change first
            }
            const std::uint64_t target = g_acks.load() + 1;
            const long long before = HeapCount::Total();
            library.Write(s.Flags);
            WaitForAck(target);
            SleepMicroseconds(2000);
            if (counted) kinds[s.Kind].Allocations += HeapCount::Total() - before;
            LoadedLibrary::DrainWindow();
        }
    };
    // One cycle first, not counted: the first transitions after the load fill what is kept
    // for the later ones (the registry's remembered answers and their room among them).
    runCycle(false);
    for (auto _ : state) runCycle(true);
    RegCloseKey(bench);
    for (const Kind& k : kinds) {
        ReportPerIteration(state, (std::string("allocs/") + k.Name).c_str(), k.Allocations / k.PerCycle);
    }
}
BENCHMARK(BM_TransitionAllocations)->Iterations(200)->Unit(benchmark::kMillisecond);

// ---- load to ready ----

void BM_LoadToReady(benchmark::State& state) {
    const bool newRoot = state.range(0) != 0;
    std::unique_ptr<BenchRoot> root = std::make_unique<BenchRoot>(kDefault);
    { LoadedLibrary first; }  // the existing root: its settings made by a first load
    Rounds rounds(state);
    for (auto _ : state) {
        if (newRoot) {
            root.reset();
            root = std::make_unique<BenchRoot>(kDefault);
        }
        const auto start = Clock::now();
        void* library = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            state.SkipWithError(::dlerror());
            return;
        }
        auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(library, "InitDormivo"));
        static int param = 1;
        PowerStateStruct record{nullptr, 0, &OnChangeState, &param};
        init(&record);
        const auto ready = Clock::now();
        reinterpret_cast<void (*)()>(::dlsym(library, "DeInitDormivo"))();
        ::dlclose(library);
        rounds.Add(std::chrono::duration<double>(ready - start).count());
        LoadedLibrary::DrainWindow();
    }
}
BENCHMARK(BM_LoadToReady)
    ->ArgName("new_root")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A first load on a new device root (ours) and a load on an existing one (the reference) in
// turn within each iteration, the order turning each time, so that both meet the same state
// of the machine and the disk. Each load starts with the registry closed, as in a process
// that starts; only the load to ready is timed.
void BM_FirstLoadPaired(benchmark::State& state) {
    BenchRoot existing(kDefault);
    { LoadedLibrary first; }  // the existing root: its settings made by a first load
    const auto load = [&](const std::string& root) -> double {
        ::setenv("DORMIVO_ROOT", root.c_str(), 1);
        PlatformTest::SetDeviceRoot(root);
        const auto start = Clock::now();
        void* library = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return -1;
        auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(library, "InitDormivo"));
        static int param = 1;
        PowerStateStruct record{nullptr, 0, &OnChangeState, &param};
        init(&record);
        const auto ready = Clock::now();
        reinterpret_cast<void (*)()>(::dlsym(library, "DeInitDormivo"))();
        ::dlclose(library);
        LoadedLibrary::DrainWindow();
        return std::chrono::duration<double>(ready - start).count() * 1e9;
    };
    std::vector<double> oursTimes, referenceTimes;
    int n = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        const std::string fresh = existing.Path() + "/new" + std::to_string(n++);
        ::mkdir(fresh.c_str(), 0700);
        const double before = oursFirst ? 0 : load(existing.Path());
        const double ours = load(fresh);
        const double after = oursFirst ? load(existing.Path()) : 0;
        const double reference = oursFirst ? after : before;
        if (ours < 0 || reference < 0) {
            state.SkipWithError(::dlerror());
            return;
        }
        state.SetIterationTime(ours / 1e9);
        oursTimes.push_back(ours);
        referenceTimes.push_back(reference);
        std::error_code ignored;
        std::filesystem::remove_all(fresh, ignored);  // the registry is on the existing root now, or soon
        oursFirst = !oursFirst;
    }
    ::setenv("DORMIVO_ROOT", existing.Path().c_str(), 1);
    state.counters["ours_min_ns"] = *std::min_element(oursTimes.begin(), oursTimes.end());
    state.counters["ref_min_ns"] = *std::min_element(referenceTimes.begin(), referenceTimes.end());
    state.counters["ours_p50_ns"] = Median(oursTimes);
    state.counters["ref_p50_ns"] = Median(referenceTimes);
}
BENCHMARK(BM_FirstLoadPaired)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DlopenEmptyLibrary(benchmark::State& state) {
    Rounds rounds(state);
    for (auto _ : state) {
        const auto start = Clock::now();
        void* library = ::dlopen(DORMIVO_BIN_DIR "/libbench_empty.so", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            state.SkipWithError(::dlerror());
            return;
        }
        const auto ready = Clock::now();
        ::dlclose(library);
        rounds.Add(std::chrono::duration<double>(ready - start).count());
    }
}
BENCHMARK(BM_DlopenEmptyLibrary)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
