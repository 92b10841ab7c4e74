// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-host/TimelineHook.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "dormivo/Dormivo.h"
#include "dormivo/Kernel.h"
#include "dormivo/Power.h"
#include "dormivo/Registry.h"
#include "dormivo/Window.h"
#include "tools/dormivo-bridge/Accessories.h"
#include "tools/dormivo-bridge/Bluez.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/Logind.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Mpris.h"
#include "tools/dormivo-bridge/ScreenSaver.h"
#include "tools/dormivo-bridge/SoundServer.h"
#include "tools/dormivo-host/Output.h"
#include "tools/dormivo-host/Session.h"
#include "tools/dormivo-power/PowerEvent.h"

namespace Bridge {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Posted to the main thread by the change-state callback: wParam is the code, lParam 1 when
// the callback has already acted on it (see Service::ForwardCallback), else 0.
constexpr UINT WM_BRIDGE_CHANGE_STATE = WM_APP + 2;

// How long the monitor thread waits for the main thread to reach its poll before it leaves
// the callback's work to the main thread: the main thread is seldom busy for more than a few
// handlers, and this bounds what the library's monitor thread (and a stop that waits for it)
// can be held by the bridge. The first part of the wait spins: the library posts each
// transition's window message before it calls back, so the main thread is usually awake and
// handling that message, about to poll again; a waiter put to sleep would cost the thread
// wake-up that this path is there to save. The rest of the wait looks again every 100 µs.
constexpr std::chrono::microseconds kCallbackLockSpin{200};
constexpr std::chrono::milliseconds kCallbackLockWait{2};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool TakeSoon(std::mutex& lock) {
    const auto start = std::chrono::steady_clock::now();
    while (!lock.try_lock()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kCallbackLockWait) return false;
        if (waited < kCallbackLockSpin) {
            CpuRelax();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return true;
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

const char* SignalText(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// Everything the service holds while it runs, in the order it is made and the reverse
// order it goes.
class Service {
  public:
    explicit Service(const Config& config) : config_(config), policy_(config.Table) {}

    int Run();

  private:
    bool StartLibrary();
    void StartSources();
    void OnSignal(Signal signal, const std::string& why, bool initial);
    void OnChangeState(DWORD code);
    void OnMessages();
    void BeginSleepHold();
    void CheckRelease();
    void Release(const char* why);
    Mpris::Answered Answer() {
        return [this] {
            if (outstanding_ > 0) --outstanding_;
            CheckRelease();
        };
    }
    static void ForwardCallback(void* self, DWORD code);

    const Config& config_;
    Policy policy_;
    DWORD mainThread_ = 0;
    // The main thread holds it but while it waits in the loop's poll (Loop::ReleaseWhilePolling):
    // whoever holds it may use the buses and every member below.
    std::mutex busLock_;
    Loop loop_;
    std::unique_ptr<sdbus::IConnection> session_;
    std::unique_ptr<sdbus::IConnection> system_;
    std::unique_ptr<Host::Session> library_;
    std::unique_ptr<Host::HostTimeline> timeline_;  // --timeline
    std::unique_ptr<Mpris> players_;
    std::unique_ptr<Logind> logind_;
    std::unique_ptr<Bluez> bluez_;
    std::unique_ptr<ScreenSaver> screenSaver_;
    std::unique_ptr<SoundServer> sound_;
    int exitCode_ = kExitOk;

    // Transitions broadcast, and their window messages seen: the library forwards each one
    // to the plug-in window before it acts on the next, in the order they were broadcast.
    std::uint64_t broadcast_ = 0;
    std::uint64_t handled_ = 0;
    // A sleep held by the inhibitor until its transitions are handled and the players answered.
    bool holding_ = false;
    std::uint64_t holdStart_ = 0;
    std::uint64_t holdUntil_ = 0;  // the broadcast count that ends the sleep's transitions
    Loop::TimerId holdTimer_ = 0;
    std::size_t outstanding_ = 0;  // player calls without an answer
};

void Service::ForwardCallback(void* self, DWORD code) {
    // On the library's monitor thread. When the main thread sleeps in its poll, the players'
    // calls are made here and now, under the bus lock: waking the main thread first would put
    // one more thread wake-up between the transition and the player's Pause. The main thread
    // is told in either case: it makes the calls itself when it was busy (in order with the
    // window messages of the transitions), and it polls again with the new calls' time-outs.
    auto* s = static_cast<Service*>(self);
    LPARAM acted = 0;
    if (GetCurrentThreadId() != s->mainThread_) {
        // A forced end of this thread must not land inside a bus call, with the lock held.
        int cancelState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        if (TakeSoon(s->busLock_)) {
            std::lock_guard<std::mutex> held(s->busLock_, std::adopt_lock);
            s->OnChangeState(code);
            acted = 1;
        }
        pthread_setcancelstate(cancelState, nullptr);
    }
    if (!PostThreadMessageW(s->mainThread_, WM_BRIDGE_CHANGE_STATE, code, acted)) {
        Host::PrintError("cannot pass callback %u to the main thread", code);
    }
}

bool Service::StartLibrary() {
    Host::Options options;
    options.LibraryPath = config_.LibraryPath;
    library_ = std::make_unique<Host::Session>(options, true);
    if (!config_.TimelinePath.empty()) {
        timeline_ = std::make_unique<Host::HostTimeline>(config_.TimelinePath);
        timeline_->Start();
        library_->SetTimeline(&timeline_->Recorder());
    }
    std::string error;
    if (!library_->Load(error)) {
        Host::PrintError("%s", error.c_str());
        return false;
    }
    if (!library_->CreatePluginWindow(error)) {
        Host::PrintError("%s", error.c_str());
        library_->Unload(error);
        return false;
    }
    library_->ObserveCallbacks(&Service::ForwardCallback, this);
    library_->Init();
    return true;
}

void Service::StartSources() {
    players_ = std::make_unique<Mpris>(*session_, config_.PlayerTimeoutMs);
    players_->Start();
    auto onSignal = [this](Signal s, const std::string& why, bool initial) { OnSignal(s, why, initial); };
    if (config_.UseScreenSaver) {
        screenSaver_ = std::make_unique<ScreenSaver>(*session_, [this](bool active, const std::string& who) {
            OnSignal(active ? Signal::ScreenSaverOn : Signal::ScreenSaverOff, who + " ActiveChanged", false);
        });
    }
    if (system_ && config_.UseLogind) {
        logind_ = std::make_unique<Logind>(*system_, loop_, onSignal);
        logind_->Start();
    }
    if (system_ && config_.UseBluez) {
        bluez_ = std::make_unique<Bluez>(*system_, [](bool connected) { PublishA2dp(connected); });
        bluez_->Start();
    }
    if (config_.UseSound) {
        sound_ = std::make_unique<SoundServer>(loop_.SoundApi(), [](bool headphones) { PublishHeadSet(headphones); });
        sound_->Start();
    }
}

void Service::OnSignal(Signal signal, const std::string& why, bool initial) {
    if (initial) {
        policy_.Assume(signal);
        Host::PrintLine("state %s (%s) at start", SignalName(signal), why.c_str());
        return;
    }
    const std::vector<DWORD> transitions = policy_.OnSignal(signal);
    Host::PrintLine("signal %s (%s)%s", SignalName(signal), why.c_str(), transitions.empty() ? ": no transition" : "");
    if (signal == Signal::Sleep) BeginSleepHold();
    for (DWORD flags : transitions) {
        if (timeline_)
            timeline_->Recorder().PowerBroadcast(flags, PowerEvent::Describe(flags) + " (" + SignalName(signal) + ")");
        const DWORD queues = BroadcastPowerTransition(flags);
        Host::PrintLine("power %s to %u queue%s", PowerEvent::Describe(flags).c_str(), queues, queues == 1 ? "" : "s");
        if (queues > 0) ++broadcast_;
    }
    if (signal == Signal::Sleep) {
        holdUntil_ = broadcast_;
        CheckRelease();
    }
    if (signal == Signal::Wake && logind_) {
        if (holding_) Release("the machine woke first");
        logind_->TakeInhibitor();
    }
}

void Service::BeginSleepHold() {
    if (!logind_ || !logind_->HoldsInhibitor()) {
        Host::PrintLine("sleep: no inhibitor held, the machine does not wait");
        return;
    }
    if (holding_) return;
    holding_ = true;
    holdStart_ = NowMs();
    holdUntil_ = broadcast_;
    holdTimer_ = loop_.After(config_.SleepTimeoutMs, [this] {
        holdTimer_ = 0;
        Release("time-out");
    });
}

void Service::CheckRelease() {
    if (holding_ && handled_ >= holdUntil_ && outstanding_ == 0) Release("the transitions are handled");
}

void Service::Release(const char* why) {
    if (!holding_) return;
    holding_ = false;
    if (holdTimer_ != 0) loop_.Cancel(holdTimer_);
    holdTimer_ = 0;
    if (logind_) logind_->ReleaseInhibitor();
    Host::PrintLine("inhibitor released after %llu ms (%s)", static_cast<unsigned long long>(NowMs() - holdStart_),
                    why);
}

void Service::OnChangeState(DWORD code) {
    switch (code) {
        case PAUSE_STATE: outstanding_ += players_->PauseAll(Answer()); break;
        case UNTOGGLE_STATE:
            if (config_.Resume) outstanding_ += players_->PlayPausedByBridge(Answer());
            players_->ForgetPaused();
            break;
        case TOGGLE_STATE:
            switch (config_.Toggle) {
                case ToggleCommand::None: Host::PrintLine("toggle: nothing to do (toggle = none)"); break;
                case ToggleCommand::Pause: outstanding_ += players_->PauseAll(Answer()); break;
                case ToggleCommand::PlayPause: outstanding_ += players_->CallPlaying("PlayPause", Answer()); break;
                case ToggleCommand::Stop: outstanding_ += players_->CallPlaying("Stop", Answer()); break;
            }
            break;
        default: Host::PrintError("callback with unknown code %u ignored", code); break;
    }
    CheckRelease();
}

void Service::OnMessages() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.hwnd == nullptr && msg.message == WM_BRIDGE_CHANGE_STATE) {
            if (msg.lParam == 0) OnChangeState(static_cast<DWORD>(msg.wParam));
            CheckRelease();
        } else if (msg.hwnd != nullptr && msg.hwnd == library_->Window()) {
            library_->HandleMessage(msg);
            if (msg.message == DORMIVO_POWER_MESSAGE) {
                ++handled_;
                CheckRelease();
            }
        }
    }
}

int Service::Run() {
    Host::PrintLine("config %s", config_.Source.empty() ? "(none: the defaults)" : config_.Source.c_str());
    mainThread_ = GetCurrentThreadId();
    // Held until Run returns: the monitor thread acts only while the loop polls, so never
    // before the players are followed nor after the loop has ended.
    std::unique_lock<std::mutex> busHeld(busLock_);
    loop_.ReleaseWhilePolling(busLock_);
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the main thread's queue, before anything posts
    const int queueFd = GetMessageQueueDescriptor();
    const sigset_t set = StopSignals();
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (queueFd < 0 || signalFd < 0) {
        Host::PrintError("cannot watch the stop signals and the message queue");
        if (signalFd >= 0) ::close(signalFd);
        return kExitFailed;
    }

    std::string error;
    session_ = DBus::Connect(false, error);
    if (!session_) {
        Host::PrintError("cannot connect to the session bus: %s", error.c_str());
        ::close(signalFd);
        return kExitFailed;
    }
    system_ = DBus::Connect(true, error);
    if (!system_) {
        Host::PrintLine("system bus: not available (%s); lock, sleep and Bluetooth are not followed", error.c_str());
    }
    if (!StartLibrary()) {
        ::close(signalFd);
        return kExitFailed;
    }

    loop_.AddBus(*session_, [this] {
        Host::PrintError("the session bus went away: stopping");
        exitCode_ = kExitFailed;
        loop_.Quit();
    });
    if (system_) {
        loop_.AddBus(*system_, [this] {
            Host::PrintLine("the system bus went away: lock, sleep and Bluetooth are not followed");
            if (holding_) Release("the system bus went away");
            logind_.reset();
            bluez_.reset();
        });
    }
    loop_.Watch(signalFd, [this, signalFd] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            Host::PrintError("%s received: stopping", SignalText(static_cast<int>(info.ssi_signo)));
            loop_.Quit();
        }
    });
    loop_.Watch(queueFd, [this] { OnMessages(); });

    StartSources();
    loop_.Run();

    if (holding_) Release("stopping");
    sound_.reset();
    bluez_.reset();
    logind_.reset();
    screenSaver_.reset();
    players_.reset();
    library_->Stop();
    library_.reset();
    ::close(signalFd);
    if (timeline_) {
        std::string error;
        if (!timeline_->Finish("dormivo-bridge: what the bridge saw", error)) {
            Host::PrintError("%s", error.c_str());
            return kExitFailed;
        }
        Host::PrintError("timeline written to %s", timeline_->Path().c_str());
    }
    return exitCode_;
}

std::string RegistryNumber(LPCWSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &key) != ERROR_SUCCESS) return "missing";
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD) return "missing";
    return Host::Format("0x%08X", value);
}

}  // namespace

void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int RunService(const Config& config) {
    Service service(config);
    return service.Run();
}

int PrintStatus(const Config& config) {
    std::string error;
    auto session = DBus::Connect(false, error);
    if (!session) {
        Host::PrintLine("session bus: missing (%s)", error.c_str());
        return kExitFailed;
    }
    Host::PrintLine("config: %s", config.Source.empty() ? "none (the defaults)" : config.Source.c_str());
    Host::PrintLine("session bus: connected");
    auto system = DBus::Connect(true, error);
    Host::PrintLine("system bus: %s", system ? "connected" : ("missing (" + error + ")").c_str());
    Loop loop;
    loop.AddBus(*session, nullptr);
    if (system) loop.AddBus(*system, nullptr);
    // Looking only: nothing is broadcast, published or inhibited.
    Mpris players(*session, config.PlayerTimeoutMs);
    players.Start();
    std::unique_ptr<Logind> logind;
    std::unique_ptr<Bluez> bluez;
    std::vector<std::string> state;
    if (system) {
        logind = std::make_unique<Logind>(
            *system, loop,
            [&state](Signal s, const std::string& why, bool) {
                state.push_back(std::string(SignalName(s)) + " (" + why + ")");
            },
            false);
        logind->Start();
        bluez = std::make_unique<Bluez>(*system, nullptr);
        bluez->Start();
    }
    ScreenSaver saver(*session, nullptr);
    SoundServer sound(loop.SoundApi(), nullptr);
    sound.Start();
    for (int i = 0; i < 20 && !sound.Settled(); ++i) loop.RunFor(50);
    loop.RunFor(100);  // the players' answers

    Host::PrintLine("--");
    if (logind && logind->Present()) {
        Host::PrintLine("logind: present; session %s",
                        logind->SessionPath().empty()
                            ? "none found"
                            : (logind->SessionPath() + " (" + logind->SessionFound() + ")").c_str());
        std::string text;
        for (const std::string& s : state) text += (text.empty() ? "" : ", ") + s;
        Host::PrintLine("session state: %s", text.empty() ? "attended" : text.c_str());
    } else {
        Host::PrintLine("logind: missing");
    }
    const auto savers = saver.Present();
    std::string names;
    for (const std::string& n : savers) names += (names.empty() ? "" : ", ") + n;
    Host::PrintLine("screen saver: %s", names.empty() ? "none" : names.c_str());
    if (bluez && bluez->Present()) {
        Host::PrintLine("bluez: present; %zu device%s; A2DP %s", bluez->Devices().size(),
                        bluez->Devices().size() == 1 ? "" : "s",
                        bluez->A2dpConnected() ? "connected" : "not connected");
    } else {
        Host::PrintLine("bluez: missing");
    }
    if (sound.Ready()) {
        Host::PrintLine("sound server: connected; %zu sink%s; headphones %s", sound.Sinks(),
                        sound.Sinks() == 1 ? "" : "s", sound.Headphones() ? "active" : "not active");
    } else {
        Host::PrintLine("sound server: missing");
    }
    for (const auto& [name, p] : players.Players()) {
        Host::PrintLine("player: %s %s", name.c_str(), p.Status.empty() ? "(state unknown)" : p.Status.c_str());
    }
    if (players.Players().empty()) Host::PrintLine("player: none");
    Host::PrintLine("registry: HeadSet %s, Bluetooth %s", RegistryNumber(u"HeadSet").c_str(),
                    RegistryNumber(u"Bluetooth").c_str());
    return kExitOk;
}

}  // namespace Bridge
