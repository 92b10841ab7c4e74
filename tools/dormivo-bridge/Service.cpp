// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The service: the library hosted as dormivo-host hosts it, the sources' signals broadcast as
// the policy says, the library's callbacks turned into player calls, and a sleep held until
// both are done.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Project.h"
#include "dormivo/Dormivo.h"
#include "dormivo/Kernel.h"
#include "dormivo/Ownership.h"
#include "dormivo/Power.h"
#include "dormivo/PowerProtocol.h"
#include "dormivo/Window.h"
#include "tools/common/Output.h"
#include "tools/common/PowerEvent.h"
#include "tools/common/Session.h"
#include "tools/common/StopSignals.h"
#include "tools/common/TimelineHook.h"
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/CallbackHandoff.h"
#include "tools/dormivo-bridge/IdleHold.h"
#include "tools/dormivo-bridge/Instance.h"
#include "tools/dormivo-bridge/KeepAlive.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Mpris.h"
#include "tools/dormivo-bridge/SleepHold.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Posted to the main thread by the decoder module's keep-alive call.
constexpr UINT kKeepAliveMessage = WM_APP + 3;

// Everything the service holds while it runs, in the order it is made and the reverse
// order it goes.
class Service {
  public:
    explicit Service(const Config& config)
        : config_(config), policy_(config.Table), handoff_(busLock_, [this](DWORD code) { OnChangeState(code); }) {}

    int Run();

  private:
    bool StartLibrary();
    void StartSources();
    void DropSystemSources();
    void OnSignal(Signal signal, const std::string& why, bool initial);
    void OnChangeState(DWORD code);
    void OnAccessory(Accessory accessory, bool connected);
    void OnKeepAlive();
    void OnInhibitor(const char* what, bool held, const std::string& why);
    // A line in the timeline's players lane (when there is a timeline).
    void NotePlayers(const std::string& text);
    void Apply(const IdleHold::Step& step);
    void OnMessages();
    void BeginSleepHold();
    void CheckRelease();
    void Release(const char* why);
    Mpris::Answered Answer() {
        return [this] {
            hold_.CallAnswered();
            CheckRelease();
        };
    }

    const Config& config_;
    Policy policy_;
    // The main thread holds it but while it waits in the loop's poll (Loop::ReleaseWhilePolling):
    // whoever holds it may use the buses and every member below.
    std::mutex busLock_;
    CallbackHandoff handoff_;
    Loop loop_;
    std::unique_ptr<sdbus::IConnection> session_;
    std::unique_ptr<sdbus::IConnection> system_;
    std::unique_ptr<Host::Session> library_;
    KeepAlive keepAlive_;  // unlinked after the library has stopped
    DWORD mainThread_ = 0;
    std::unique_ptr<Host::HostTimeline> timeline_;  // --timeline
    std::unique_ptr<Mpris> players_;
    std::unique_ptr<sdbus::IObject> report_;  // what --status asks a running bridge for
    struct Running {
        const SourceKind* Kind;
        std::unique_ptr<Source> Made;
    };
    std::vector<Running> sources_;      // in the list's order
    Inhibitors* inhibitors_ = nullptr;  // logind's, when a source above offers them
    int exitCode_ = kExitOk;

    SleepHold hold_;
    Loop::TimerId holdTimer_ = 0;
    IdleHold idle_;
    Accessories accessories_;  // as the sources last reported them
};

bool Service::StartLibrary() {
    Host::Options options;
    options.LibraryPath = config_.LibraryPath;
    library_ = std::make_unique<Host::Session>(options, true);
    if (!config_.TimelinePath.empty()) {
        timeline_ = std::make_unique<Host::HostTimeline>(config_.TimelinePath);
        timeline_->Recorder().UseDesktopWords();
        if (!config_.TimelineLibrary) timeline_->Recorder().HideLibraryLines();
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
    library_->ObserveCallbacks(&CallbackHandoff::Forward, &handoff_);
    // Before InitDormivo, which links the decoder module: the library then shares this link.
    const DWORD mainThread = mainThread_;
    if (!keepAlive_.Link([mainThread] { PostThreadMessageW(mainThread, kKeepAliveMessage, 0, 0); }, error)) {
        Host::PrintError(
            "no decoder module of the bridge's own (%s): nothing keeps the machine awake while a player "
            "plays on unattended",
            error.c_str());
    }
    library_->Init();
    return true;
}

void Service::StartSources() {
    players_ = std::make_unique<Mpris>(*session_, config_.PlayerTimeoutMs, config_.Proxies);
    players_->OnPlayingChanged([this](bool playing) { Apply(idle_.Playing(playing)); });
    players_->Observe([this](const std::string& text) { NotePlayers(text); });
    // A player paused later in the cycle (it came playing while the pause holds) holds a
    // sleep as the others do.
    players_->OnLateCall([this] {
        hold_.CallsMade(1);
        return Answer();
    });
    const SourceContext context{
        *session_,
        system_.get(),
        loop_,
        config_,
        false,
        [this](Signal s, const std::string& why, bool initial) { OnSignal(s, why, initial); },
        [this](Accessory accessory, bool connected) { OnAccessory(accessory, connected); },
        [this](const char* what, bool held, const std::string& why) { OnInhibitor(what, held, why); }};
    Host::PrintLine("sources: %s", SourceSwitches(config_).c_str());
    for (const SourceKind& kind : Sources()) {
        if (!(config_.*kind.Enabled) || (kind.OnSystemBus && !system_)) continue;
        std::unique_ptr<Source> made = StartSource(kind, context);
        if (!made) continue;
        if (inhibitors_ == nullptr) inhibitors_ = made->Inhibit();
        sources_.push_back(Running{&kind, std::move(made)});
    }
    // The players after the sources: no source's peer holds up their first answers.
    players_->Start();
    try {
        report_ = ExportReport(*session_, [this] {
            std::vector<ReportedSource> made;
            for (const Running& r : sources_) {
                if (r.Made) made.push_back({r.Kind, r.Made.get()});
            }
            return ReportLines(config_, system_ != nullptr, made, *players_);
        });
    } catch (const sdbus::Error& e) {
        Host::PrintError("cannot answer --status on the session bus: %s", DBus::Describe(e).c_str());
    }
}

void Service::DropSystemSources() {
    for (Running& r : sources_) {
        if (!r.Kind->OnSystemBus || !r.Made) continue;
        if (inhibitors_ == r.Made->Inhibit()) inhibitors_ = nullptr;
        r.Made.reset();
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
        if (queues > 0) hold_.Broadcast();
        if (flags == POWER_STATE_RESUME) Apply(idle_.Resumed());
    }
    if (signal == Signal::Sleep) {
        hold_.Sealed();
        CheckRelease();
    }
    if (signal == Signal::Wake && inhibitors_ != nullptr) {
        if (hold_.Holding()) Release("the machine woke first");
        inhibitors_->TakeSleep();
    }
}

void Service::BeginSleepHold() {
    if (inhibitors_ == nullptr || !inhibitors_->HoldsSleep()) {
        Host::PrintLine("sleep: no inhibitor held, the machine does not wait");
        return;
    }
    if (!hold_.Begin(NowMs())) return;
    holdTimer_ = loop_.After(config_.SleepTimeoutMs, [this] {
        holdTimer_ = 0;
        Release("time-out");
    });
}

void Service::CheckRelease() {
    if (hold_.Due()) Release("the transitions are handled");
}

void Service::Release(const char* why) {
    const std::optional<std::uint64_t> heldMs = hold_.End(NowMs());
    if (!heldMs) return;
    if (holdTimer_ != 0) loop_.Cancel(holdTimer_);
    holdTimer_ = 0;
    if (timeline_) timeline_->Recorder().SpanEnd("sleep", why);
    if (inhibitors_ != nullptr) inhibitors_->ReleaseSleep();
    Host::PrintLine("inhibitor released after %llu ms (%s)", static_cast<unsigned long long>(*heldMs), why);
}

void Service::OnChangeState(DWORD code) {
    switch (code) {
        case PAUSE_STATE:
            hold_.CallsMade(players_->PauseAll(Answer(), Mpris::Remember::PausedAndNewcomers));
            Apply(idle_.Paused());
            break;
        case UNTOGGLE_STATE:
            if (!config_.Resume) {
                NotePlayers("no resume: resume = false (the default)");
            } else if (const std::size_t calls = players_->PlayPausedByBridge(Answer()); calls > 0) {
                hold_.CallsMade(calls);
            } else {
                NotePlayers("no resume: no player that the bridge paused is still paused");
            }
            players_->ForgetPaused();
            break;
        case TOGGLE_STATE:
            switch (config_.Toggle) {
                case ToggleCommand::None: Host::PrintLine("toggle: nothing to do (toggle = none)"); break;
                case ToggleCommand::Pause: hold_.CallsMade(players_->PauseAll(Answer())); break;
                case ToggleCommand::PlayPause: hold_.CallsMade(players_->CallPlaying("PlayPause", Answer())); break;
                case ToggleCommand::Stop: hold_.CallsMade(players_->CallPlaying("Stop", Answer())); break;
            }
            break;
        default: Host::PrintError("callback with unknown code %u ignored", code); break;
    }
    CheckRelease();
}

void Service::OnAccessory(Accessory accessory, bool connected) {
    bool& state = accessory == Accessory::Headphones ? accessories_.Headphones : accessories_.BluetoothAudio;
    const bool went = state && !connected;
    state = connected;
    if (went && config_.Noisy == NoisyAction::Pause && players_ && players_->AnyToPause()) {
        // As a phone does: the sound must not move to the speakers. Never played again by the
        // bridge: these pauses are not remembered for a resume.
        const std::string line =
            std::string("noisy: ") +
            (accessory == Accessory::Headphones ? "the headphones" : "the Bluetooth audio device") +
            " went while a player plays: pausing";
        Host::PrintLine("%s", line.c_str());
        NotePlayers(line);
        hold_.CallsMade(players_->PauseAll(Answer(), Mpris::Remember::Nothing));
    }
    Apply(idle_.AccessoriesChanged(accessories_));
}

void Service::OnKeepAlive() {
    Host::PrintLine("keep-alive: the library's call of this cycle");
    NotePlayers("keep-alive: the library's call of this cycle");
    Apply(idle_.Kept(accessories_, players_ && players_->AnyPlaying()));
}

void Service::OnInhibitor(const char* what, bool held, const std::string& why) {
    if (!timeline_) return;
    const std::string name = what;
    const bool sleep = name == "sleep";
    if (held) {
        timeline_->Recorder().SpanBegin(name, sleep ? "sleep inhibitor (delay)" : "idle inhibitor: " + why,
                                        "logind inhibitor what=" + name + " who=dormivo-bridge why=\"" + why +
                                            "\" mode=" + (sleep ? "delay" : "block"));
    } else {
        timeline_->Recorder().SpanEnd(name, "closed");
    }
}

void Service::NotePlayers(const std::string& text) {
    if (!timeline_) return;
    // Short labels: the players by the part of their name after the MPRIS prefix.
    std::string label = text;
    constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
    for (std::size_t at; (at = label.find(kPrefix)) != std::string::npos;) label.erase(at, sizeof kPrefix - 1);
    timeline_->Recorder().PlayerCall(label, text);
}

void Service::Apply(const IdleHold::Step& step) {
    switch (step.What) {
        case IdleHold::Step::Do::Nothing: return;
        case IdleHold::Step::Do::Take:
            if (inhibitors_ == nullptr) {
                Host::PrintLine("idle: no logind, nothing keeps the machine awake (%s)", step.Why.c_str());
                return;
            }
            inhibitors_->TakeIdle(step.Why);
            return;
        case IdleHold::Step::Do::Release:
            if (timeline_) timeline_->Recorder().SpanEnd("idle", step.Why);
            if (inhibitors_ != nullptr) inhibitors_->ReleaseIdle();
            Host::PrintLine("idle inhibitor released (%s)", step.Why.c_str());
            return;
    }
}

void Service::OnMessages() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (handoff_.OnMessage(msg)) {
            CheckRelease();
        } else if (msg.hwnd == nullptr && msg.message == kKeepAliveMessage) {
            OnKeepAlive();
        } else if (msg.hwnd != nullptr && msg.hwnd == library_->Window()) {
            library_->HandleMessage(msg);
            if (msg.message == DORMIVO_POWER_MESSAGE) {
                hold_.Handled();
                CheckRelease();
            }
        }
    }
}

int Service::Run() {
    Host::PrintLine("config %s", config_.Source.empty() ? "(none: the defaults)" : config_.Source.c_str());
    mainThread_ = GetCurrentThreadId();
    handoff_.SetMainThread(mainThread_);
    // Held until Run returns: the monitor thread acts only while the loop polls, so never
    // before the players are followed nor after the loop has ended.
    std::unique_lock<std::mutex> busHeld(busLock_);
    loop_.ReleaseWhilePolling(busLock_);
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the main thread's queue, before anything posts
    const int queueFd = GetMessageQueueDescriptor();
    const sigset_t set = Host::StopSignals();
    const Platform::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    const int signalFd = signals.Get();
    if (queueFd < 0 || !signals) {
        Host::PrintError("cannot watch the stop signals and the message queue");
        return kExitFailed;
    }

    std::string error;
    session_ = DBus::Connect(false, error);
    if (!session_) {
        Host::PrintError("cannot connect to the session bus: %s", error.c_str());
        return kExitFailed;
    }
    if (!ClaimBridgeName(*session_, error)) {
        Host::PrintError("%s", error.c_str());
        return kExitFailed;
    }
    system_ = DBus::Connect(true, error);
    if (!system_) {
        Host::PrintLine("system bus: not available (%s); lock, sleep and Bluetooth are not followed", error.c_str());
    }
    if (!StartLibrary()) return kExitFailed;

    loop_.AddBus(*session_, [this] {
        Host::PrintError("the session bus went away: stopping");
        exitCode_ = kExitFailed;
        loop_.Quit();
    });
    if (system_) {
        loop_.AddBus(*system_, [this] {
            Host::PrintLine("the system bus went away: lock, sleep and Bluetooth are not followed");
            if (hold_.Holding()) Release("the system bus went away");
            DropSystemSources();
        });
    }
    loop_.Watch(signalFd, [this, signalFd] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            Host::PrintError("%s received: stopping", Host::SignalText(static_cast<int>(info.ssi_signo)));
            loop_.Quit();
        }
    });
    loop_.Watch(queueFd, [this] { OnMessages(); });

    StartSources();
    loop_.Run();

    if (hold_.Holding()) Release("stopping");
    Apply(idle_.Stopping());
    inhibitors_ = nullptr;
    report_.reset();
    while (!sources_.empty()) sources_.pop_back();
    players_.reset();
    library_->Stop();
    library_.reset();
    keepAlive_.Unlink();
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

}  // namespace

int RunService(const Config& config) {
    Service service(config);
    return service.Run();
}

}  // namespace Bridge
