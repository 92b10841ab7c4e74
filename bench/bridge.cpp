// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-bridge's sleep path, beside a bare sdbus-c++ method round trip on the same private
// bus. The benchmark plays logind and one media player itself, on one connection, in one
// thread: it emits PrepareForSleep(true) and waits for the client's Pause call and for the
// client to close its delay inhibitor; PrepareForSleep(false) then makes it take a new one.
// The client is the real bridge, or (the floor of that path) a bare peer: this program run
// again with --bare-sleep-peer, which speaks the same messages on the same two connections
// with the same poll, and has no library: on PrepareForSleep(true) it calls Pause on the
// player and closes its inhibitor at the reply.
// The other references: Peer.Ping from the same process to the same bridge through the same
// bus, and the library's own part of the path, measured apart: the unattended transition to
// the PAUSE_STATE callback, in this process, with the library's default settings.
// Every timed case keeps its rounds and reports the median and the fastest (a round that
// waited for a CPU moves a mean far, a median not).
// The idle case counts the bridge's context switches over 20 s with nothing happening.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/TestControl.h"
#include "bench/support/Stats.h"
#include "dormivo/Dormivo.h"
#include "dormivo/Power.h"
#include "dormivo/PowerProtocol.h"
#include "dormivo/Window.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kPlayerName[] = "org.mpris.MediaPlayer2.bench";
constexpr char kPlayerPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";

std::string g_dir;
std::string g_self;  // this program, for the bare peer
pid_t g_daemon = -1;
pid_t g_bridge = -1;  // the client now running: the bridge or the bare peer
bool g_clientIsBridge = false;
std::string g_address;
std::unique_ptr<sdbus::IConnection> g_service;  // logind and the player
std::unique_ptr<sdbus::IObject> g_manager, g_player;
int g_inhibitorRead = -1;  // our end of the bridge's inhibitor
bool g_paused = false;
Clock::time_point g_pauseAt;

void Pump(const std::function<bool()>& done, int limitMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        while (g_service->processPendingRequest()) {}
        if (done() || Clock::now() > end) break;
        auto data = g_service->getEventLoopPollData();
        pollfd fds[2] = {{data.fd, data.events, 0}, {g_inhibitorRead, POLLIN, 0}};
        ::poll(fds, g_inhibitorRead >= 0 ? 2 : 1, 5);
    }
}

bool InhibitorClosed() {
    if (g_inhibitorRead < 0) return true;
    pollfd p{g_inhibitorRead, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
        ::close(g_inhibitorRead);
        g_inhibitorRead = -1;
        return true;
    }
    return false;
}

void StartWorld() {
    char tmpl[] = "/tmp/bench-bridge-XXXXXX";
    g_dir = ::mkdtemp(tmpl);
    const std::string config = g_dir + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << g_dir
                          << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    g_address = "unix:path=" + g_dir + "/bus";
    g_daemon = ::fork();
    if (g_daemon == 0) {
        ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500 && ::access((g_dir + "/bus").c_str(), F_OK) != 0; ++i) ::usleep(10000);
    // One bus for both: the bridge's system and session bus are this one.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", g_address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", g_address.c_str(), 1);
    g_service = sdbus::createSessionBusConnection();
    g_service->requestName("org.freedesktop.login1");
    g_service->requestName(kPlayerName);
    g_manager = sdbus::createObject(*g_service, "/org/freedesktop/login1");
    g_manager->registerMethod("Inhibit").onInterface(kManager).implementedAs(
        [](const std::string&, const std::string&, const std::string&, const std::string&) {
            int fds[2];
            if (::pipe(fds) != 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "pipe");
            if (g_inhibitorRead >= 0) ::close(g_inhibitorRead);
            g_inhibitorRead = fds[0];
            return sdbus::UnixFd(fds[1], sdbus::adopt_fd);
        });
    g_manager->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>();
    g_manager->finishRegistration();
    g_player = sdbus::createObject(*g_service, kPlayerPath);
    g_player->registerMethod("Pause").onInterface(kPlayer).implementedAs([] {
        g_pauseAt = Clock::now();
        g_paused = true;
    });
    g_player->registerProperty("PlaybackStatus").onInterface(kPlayer).withGetter([] { return std::string("Playing"); });
    g_player->registerProperty("CanPause").onInterface(kPlayer).withGetter([] { return true; });
    g_player->finishRegistration();

    const std::string root = g_dir + "/root";
    ::setenv("DORMIVO_ROOT", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + g_dir + "/no-pulse").c_str(), 1);
    ::unsetenv("XDG_SESSION_ID");
}

void StopClient() {
    if (g_bridge > 0) {
        ::kill(g_bridge, SIGTERM);
        // The bus tells the player of a peer that left: nothing of it may stay queued.
        while (::waitpid(g_bridge, nullptr, WNOHANG) == 0) Pump([] { return false; }, 5);
    }
    g_bridge = -1;
    if (g_inhibitorRead >= 0) ::close(g_inhibitorRead);
    g_inhibitorRead = -1;
}

// The bridge, or the bare peer, as the one client of the bench's logind and player.
void UseClient(bool bridge) {
    if (g_bridge > 0 && g_clientIsBridge == bridge) return;
    StopClient();
    g_clientIsBridge = bridge;
    g_bridge = ::fork();
    if (g_bridge == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (bridge) {
            const std::string program = std::string(DORMIVO_BIN_DIR) + "/dormivo-bridge";
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execl(g_self.c_str(), g_self.c_str(), "--bare-sleep-peer", static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // Ready when it has taken the inhibitor (and the bridge has read the player's state).
    Pump([] { return g_inhibitorRead >= 0; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Pump([] { return false; }, 100);
}

void StopWorld() {
    StopClient();
    g_player.reset();
    g_manager.reset();
    g_service.reset();
    if (g_daemon > 0) {
        ::kill(g_daemon, SIGTERM);
        ::waitpid(g_daemon, nullptr, 0);
    }
    if (std::system(("rm -rf " + g_dir).c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", g_dir.c_str());
}

struct World {
    World() { StartWorld(); }
    ~World() { StopWorld(); }
};

World& TheWorld() {
    static World world;
    return world;
}

std::string BridgeName() {
    auto proxy = sdbus::createProxy(*g_service, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::string owner;
    // The bridge owns no name: it is the unique name whose process is the bridge's.
    std::vector<std::string> names;
    proxy->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    for (const std::string& n : names) {
        if (n[0] != ':' || n == g_service->getUniqueName()) continue;
        std::uint32_t pid = 0;
        proxy->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(n)
            .storeResultsTo(pid);
        if (static_cast<pid_t>(pid) == g_bridge) owner = n;
    }
    return owner;
}

using BenchSupport::Median;

double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// The rounds of a case, as the charts read them.
void Report(benchmark::State& state, const char* name, const std::vector<double>& roundsNs) {
    state.counters[std::string(name) + "_p50_ns"] = Median(roundsNs);
    state.counters[std::string(name) + "_min_ns"] = Fastest(roundsNs);
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

std::atomic<std::uint64_t> g_acks{0};

void OnChangeState(void*, DWORD code) {
    if (code == PAUSE_STATE || code == UNTOGGLE_STATE) g_acks.fetch_add(1, std::memory_order_release);
}

void WaitForAck(std::uint64_t target) {
    while (g_acks.load(std::memory_order_acquire) < target) {}
}

// The library's part of the sleep path: BroadcastPowerTransition(unattended) until the host's
// PAUSE_STATE callback runs (the three registry reads of the decision and the library's
// debug lines included, as the bridge runs it); a resume re-arms it outside the timed part.
// Its debug output goes to /dev/null, as the bridge's does in the benchmark.
void BM_LibraryUnattendedToPause(benchmark::State& state) {
    char pattern[] = "/tmp/bench-bridge-library-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    ::setenv("DORMIVO_ROOT", root.c_str(), 1);
    PlatformTest::SetDeviceRoot(root);
    const int savedErr = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    void* library = ::dlopen(DORMIVO_BIN_DIR "/libdormivo.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        ::dup2(savedErr, 2);
        state.SkipWithError(::dlerror());
        return;
    }
    auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(library, "InitDormivo"));
    auto deinit = reinterpret_cast<void (*)()>(::dlsym(library, "DeInitDormivo"));
    HWND window = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"bench");
    static int param = 1;
    PowerStateStruct record{nullptr, 0, &OnChangeState, &param};
    init(&record);
    MSG msg{};
    std::vector<double> rounds;
    for (auto _ : state) {
        std::uint64_t target = g_acks.load() + 1;
        const auto start = Clock::now();
        BroadcastPowerTransition(POWER_STATE_UNATTENDED);
        WaitForAck(target);
        const auto end = Clock::now();
        rounds.push_back(Ns(end - start));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        target = g_acks.load() + 1;
        BroadcastPowerTransition(POWER_STATE_RESUME);
        WaitForAck(target);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
    }
    Report(state, "round", rounds);
    deinit();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {}
    DestroyWindow(window);
    ::dlclose(library);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(null);
    if (std::system(("rm -rf " + root).c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
}
BENCHMARK(BM_LibraryUnattendedToPause)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The reference: a bare method round trip to the same bridge process, through the same bus.
void BM_BarePingRoundTrip(benchmark::State& state) {
    TheWorld();
    UseClient(true);
    const std::string bridge = BridgeName();
    auto proxy = sdbus::createProxy(*g_service, bridge, "/");
    std::vector<double> rounds;
    for (auto _ : state) {
        const auto start = Clock::now();
        proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
        rounds.push_back(Ns(Clock::now() - start));
    }
    Report(state, "round", rounds);
}
BENCHMARK(BM_BarePingRoundTrip)->Unit(benchmark::kMicrosecond);

// PrepareForSleep(true) to the player's Pause, and to the inhibitor's release, with the bridge
// (client:1) or the bare peer (client:0) as logind's client (manual time: the release; the
// median and fastest rounds of both as counters). The wake and the new inhibitor are outside
// the timed part.
void BM_SleepToPauseAndRelease(benchmark::State& state) {
    TheWorld();
    UseClient(state.range(0) == 1);
    std::vector<double> toPause, toRelease;
    for (auto _ : state) {
        g_paused = false;
        const auto start = Clock::now();
        g_manager->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(true);
        Pump([] { return g_paused && InhibitorClosed(); });
        const auto released = Clock::now();
        if (!g_paused) {
            state.SkipWithError("no Pause came");
            break;
        }
        toPause.push_back(Ns(g_pauseAt - start));
        toRelease.push_back(Ns(released - start));
        state.SetIterationTime(std::chrono::duration<double>(released - start).count());
        g_manager->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(false);
        Pump([] { return g_inhibitorRead >= 0; });
    }
    Report(state, "pause", toPause);
    Report(state, "release", toRelease);
}
BENCHMARK(BM_SleepToPauseAndRelease)
    ->ArgName("client")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

long ContextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::atol(line.c_str() + line.find(':') + 1);
            }
        }
    }
    ::closedir(dir);
    return total;
}

// Every thread of the idle bridge, over 20 s with nothing on the bus: the target is 0.
void BM_IdleWakeups20s(benchmark::State& state) {
    TheWorld();
    UseClient(true);
    // What the cases before left behind (the last wake's resume and new inhibitor) settles first.
    Pump([] { return false; }, 1000);
    for (auto _ : state) {
        const long before = ContextSwitches(g_bridge);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const long after = ContextSwitches(g_bridge);
        state.counters["wakeups"] = static_cast<double>(after - before);
    }
}
BENCHMARK(BM_IdleWakeups20s)->Iterations(1)->Unit(benchmark::kSecond);

// The floor of the sleep path: logind's client with nothing between the signal and the
// player's call. Like the bridge: logind on the system bus, the player on the session bus, one
// thread polling both connections and processing each after every poll, the inhibitor taken
// with the same call, the Pause sent to the player's unique name. Ends with SIGTERM.
int BareSleepPeer() {
    try {
        auto system = sdbus::createSystemBusConnection();
        auto session = sdbus::createSessionBusConnection();
        std::string owner;
        auto bus = sdbus::createProxy(*session, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bus->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kPlayerName))
            .storeResultsTo(owner);
        auto player = sdbus::createProxy(*session, owner, kPlayerPath);
        auto manager = sdbus::createProxy(*system, "org.freedesktop.login1", "/org/freedesktop/login1");
        int inhibitor = -1;
        auto take = [&] {
            manager->callMethodAsync("Inhibit")
                .onInterface(kManager)
                .withArguments(std::string("sleep"), std::string("dormivo-bridge"),
                               std::string("Pausing the players before the machine sleeps"), std::string("delay"))
                .uponReplyInvoke([&](const sdbus::Error* error, sdbus::UnixFd fd) {
                    if (error == nullptr) inhibitor = fd.release();
                });
        };
        manager->uponSignal("PrepareForSleep").onInterface(kManager).call([&](bool start) {
            if (!start) {
                take();
                return;
            }
            player->callMethodAsync("Pause").onInterface(kPlayer).uponReplyInvoke([&](const sdbus::Error*) {
                if (inhibitor >= 0) ::close(inhibitor);
                inhibitor = -1;
            });
        });
        manager->finishRegistration();
        take();
        for (;;) {
            while (system->processPendingRequest()) {}
            while (session->processPendingRequest()) {}
            const auto a = system->getEventLoopPollData();
            const auto b = session->getEventLoopPollData();
            int timeout = a.getPollTimeout();
            const int tb = b.getPollTimeout();
            if (tb >= 0 && (timeout < 0 || tb < timeout)) timeout = tb;
            pollfd fds[2] = {{a.fd, a.events, 0}, {b.fd, b.events, 0}};
            ::poll(fds, 2, timeout);
        }
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "bare sleep peer: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--bare-sleep-peer") return BareSleepPeer();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "bench_bridge: cannot find its own program\n");
        return 1;
    }
    g_self.assign(self, static_cast<std::size_t>(n));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
