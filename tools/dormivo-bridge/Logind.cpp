// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Logind.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kUser[] = "org.freedesktop.login1.User";
constexpr std::uint64_t kCallTimeoutUs = 2000000;
// A service that has just taken its name may still be making its objects.
constexpr std::uint32_t kSettleMs = 250;

}  // namespace

Logind::Logind(sdbus::IConnection& system, Loop& loop, SignalHandler onSignal, bool inhibit)
    : bus_(system),
      loop_(loop),
      onSignal_(std::move(onSignal)),
      owner_(system, kLogin1,
             [this](const std::string& owner) {
                 if (owner.empty()) {
                     Host::PrintLine("logind left the system bus: lock, idle and sleep are not followed");
                     Forget();
                 } else {
                     Host::PrintLine("logind appeared on the system bus");
                     Forget();
                     settle_ = loop_.After(kSettleMs, [this] {
                         settle_ = 0;
                         Setup();
                     });
                 }
             }),
      inhibit_(inhibit) {}

Logind::~Logind() {
    if (settle_ != 0) loop_.Cancel(settle_);
    ReleaseInhibitor();
}

void Logind::Start() {
    if (!Present()) {
        Host::PrintLine("logind: not on the system bus; lock, idle and sleep are not followed until it comes");
        return;
    }
    Setup();
}

void Logind::Forget() {
    if (settle_ != 0) loop_.Cancel(settle_);
    settle_ = 0;
    sleepMatch_.reset();
    sessionNewMatch_.reset();
    lockMatch_.reset();
    unlockMatch_.reset();
    propertiesMatch_.reset();
    manager_.reset();
    user_.reset();
    session_.reset();
    ++search_;
    lookedUp_ = false;
    sessionPath_.clear();
    ReleaseInhibitor();
}

void Logind::Setup() {
    Forget();
    try {
        manager_ = sdbus::createProxy(bus_, kLogin1, kLogin1Path);
        sleepMatch_ = bus_.addMatch(DBus::SignalRule(kLogin1, kLogin1Path, kManager, "PrepareForSleep"),
                                    [this](sdbus::Message& m) {
                                        if (m.getSender() != owner_.Owner()) return;
                                        bool start = false;
                                        if (!DBus::Read(m, start)) {
                                            Host::PrintError("logind: PrepareForSleep without a boolean ignored");
                                            return;
                                        }
                                        onSignal_(start ? Signal::Sleep : Signal::Wake, "PrepareForSleep", false);
                                    });
    } catch (const sdbus::Error& e) {
        Host::PrintError("logind: cannot follow PrepareForSleep: %s", DBus::Describe(e).c_str());
    }
    if (manager_) LookForSession(Step::ById);
    if (inhibit_) TakeInhibitor();
}

// The session is looked for without waiting on logind: each step asks and goes on in the
// answer. A step that times out ends the search (a logind that does not answer one call will
// not answer the next); a session that comes later is still followed.
void Logind::LookForSession(Step step) {
    const std::uint64_t search = search_;
    const auto ask = [this, search](sdbus::IProxy& proxy, sdbus::MethodCall call, const std::string& what,
                                    std::function<void(sdbus::MethodReply&)> onReply,
                                    std::function<void(const sdbus::Error&)> onError) {
        proxy.callMethod(
            call,
            [this, search, what, onReply, onError](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (search != search_) return;  // logind went, or came again, meanwhile
                if (error == nullptr) {
                    onReply(reply);
                } else if (DBus::TimedOut(*error)) {
                    Host::PrintError("logind: %s timed out after %u ms; lock and idle are not followed", what.c_str(),
                                     static_cast<unsigned>(kCallTimeoutUs / 1000));
                    NoSession(false);
                } else {
                    onError(*error);
                }
            },
            kCallTimeoutUs);
    };
    const auto askManager = [this, ask](const char* method, auto argument, const std::string& what, Step next,
                                        const std::string& how) {
        auto call = manager_->createMethodCall(kManager, method);
        call << argument;
        ask(
            *manager_, std::move(call), what,
            [this, next, how](sdbus::MethodReply& reply) {
                sdbus::ObjectPath path;
                if (!DBus::Read(reply, path)) return LookForSession(next);
                if (next == Step::Display) return AskDisplay(path);
                FoundSession(path, how);
            },
            [this, next](const sdbus::Error&) { LookForSession(next); });
    };
    try {
        switch (step) {
            case Step::ById: {
                const char* id = std::getenv("XDG_SESSION_ID");
                if (id == nullptr || id[0] == 0) return LookForSession(Step::ByPid);
                const std::string shownId = DBus::PeerText(id, 40);
                auto call = manager_->createMethodCall(kManager, "GetSession");
                call << std::string(id);
                ask(
                    *manager_, std::move(call), "GetSession('" + shownId + "')",
                    [this, shownId](sdbus::MethodReply& reply) {
                        sdbus::ObjectPath path;
                        if (!DBus::Read(reply, path)) return LookForSession(Step::ByPid);
                        FoundSession(path, "XDG_SESSION_ID=" + shownId);
                    },
                    [this, shownId](const sdbus::Error& e) {
                        Host::PrintError("logind: session '%s' of XDG_SESSION_ID not found (%s)", shownId.c_str(),
                                         DBus::Describe(e).c_str());
                        LookForSession(Step::ByPid);
                    });
                return;
            }
            case Step::ByPid:
                return askManager("GetSessionByPID", static_cast<std::uint32_t>(::getpid()), "GetSessionByPID",
                                  Step::ByUser, "the session of this process");
            case Step::ByUser:
                return askManager("GetUser", static_cast<std::uint32_t>(::getuid()), "GetUser", Step::Display, "");
            case Step::Display: return NoSession(true);
        }
    } catch (const sdbus::Error& e) {
        Host::PrintError("logind: cannot look for the session: %s", DBus::Describe(e).c_str());
        NoSession(true);
    }
}

void Logind::AskDisplay(const std::string& userPath) {
    const std::uint64_t search = search_;
    try {
        user_ = sdbus::createProxy(bus_, kLogin1, userPath);
        auto call = user_->createMethodCall(DBus::kProperties, "Get");
        call << std::string(kUser) << std::string("Display");
        user_->callMethod(
            call,
            [this, search](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (search != search_) return;
                if (error != nullptr) {
                    if (DBus::TimedOut(*error)) {
                        Host::PrintError("logind: the user's Display timed out after %u ms",
                                         static_cast<unsigned>(kCallTimeoutUs / 1000));
                    }
                    return NoSession(!DBus::TimedOut(*error));
                }
                sdbus::Variant display;
                if (DBus::Read(reply, display) &&
                    display.containsValueOfType<sdbus::Struct<std::string, sdbus::ObjectPath>>()) {
                    const auto s = display.get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
                    const std::string path = std::get<1>(s);
                    if (!path.empty() && path != "/") return FoundSession(path, "the user's display session");
                }
                NoSession(true);
            },
            kCallTimeoutUs);
    } catch (const sdbus::Error&) {
        NoSession(true);
    }
}

void Logind::NoSession(bool followNew) {
    lookedUp_ = true;
    if (!followNew) return;
    Host::PrintLine("logind: no session found yet; lock and idle are followed once it comes");
    if (sessionNewMatch_) return;
    try {
        // A session made after the bridge started (the bridge may come first at log-in).
        sessionNewMatch_ =
            bus_.addMatch(DBus::SignalRule(kLogin1, kLogin1Path, kManager, "SessionNew"), [this](sdbus::Message& m) {
                if (m.getSender() != owner_.Owner() || !sessionPath_.empty()) return;
                ++search_;
                LookForSession(Step::ById);
            });
    } catch (const sdbus::Error& e) {
        Host::PrintError("logind: cannot follow new sessions: %s", DBus::Describe(e).c_str());
    }
}

void Logind::FoundSession(const std::string& path, const std::string& how) {
    sessionPath_ = path;
    sessionHow_ = how;
    sessionNewMatch_.reset();
    Host::PrintLine("session %s (%s)", sessionPath_.c_str(), sessionHow_.c_str());
    try {
        auto onLockSignal = [this](Signal signal, const char* name) {
            return [this, signal, name](sdbus::Message& m) {
                if (m.getSender() != owner_.Owner()) return;
                onSignal_(signal, name, false);
            };
        };
        lockMatch_ = bus_.addMatch(DBus::SignalRule(kLogin1, sessionPath_, kSession, "Lock"),
                                   onLockSignal(Signal::Lock, "Lock"));
        unlockMatch_ = bus_.addMatch(DBus::SignalRule(kLogin1, sessionPath_, kSession, "Unlock"),
                                     onLockSignal(Signal::Unlock, "Unlock"));
        propertiesMatch_ =
            bus_.addMatch(DBus::SignalRule(kLogin1, sessionPath_, DBus::kProperties, "PropertiesChanged", kSession),
                          [this](sdbus::Message& m) { OnSessionProperties(m); });
    } catch (const sdbus::Error& e) {
        Host::PrintError("logind: cannot follow the session: %s", DBus::Describe(e).c_str());
    }
    ReadSessionState();
}

void Logind::ReadSessionState() {
    const std::uint64_t search = search_;
    try {
        session_ = sdbus::createProxy(bus_, kLogin1, sessionPath_);
        auto call = session_->createMethodCall(DBus::kProperties, "GetAll");
        call << std::string(kSession);
        session_->callMethod(
            call,
            [this, search](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (search != search_) return;
                lookedUp_ = true;
                if (error != nullptr) {
                    Host::PrintError("logind: cannot read the session's state: %s", DBus::Describe(*error).c_str());
                    return;
                }
                std::map<std::string, sdbus::Variant> properties;
                if (!DBus::Read(reply, properties)) return;
                bool locked = false, idle = false;
                if (DBus::Property(properties, "LockedHint", locked) && locked) {
                    onSignal_(Signal::Lock, "LockedHint", true);
                }
                if (DBus::Property(properties, "IdleHint", idle) && idle) onSignal_(Signal::Idle, "IdleHint", true);
            },
            kCallTimeoutUs);
    } catch (const sdbus::Error& e) {
        lookedUp_ = true;
        Host::PrintError("logind: cannot read the session's state: %s", DBus::Describe(e).c_str());
    }
}

void Logind::OnSessionProperties(sdbus::Message& m) {
    if (m.getSender() != owner_.Owner()) return;
    std::string interface;
    std::map<std::string, sdbus::Variant> changed;
    if (!DBus::Read(m, interface, changed)) {
        Host::PrintError("logind: PropertiesChanged of an unexpected signature ignored");
        return;
    }
    bool value = false;
    if (DBus::Property(changed, "LockedHint", value)) {
        onSignal_(value ? Signal::Lock : Signal::Unlock, "LockedHint", false);
    }
    if (DBus::Property(changed, "IdleHint", value)) {
        onSignal_(value ? Signal::Idle : Signal::Unidle, "IdleHint", false);
    }
}

void Logind::TakeInhibitor(std::function<void()> onTaken) {
    if (!manager_ || inhibitor_ || inhibitPending_) return;
    try {
        auto call = manager_->createMethodCall(kManager, "Inhibit");
        call << std::string("sleep") << std::string("dormivo-bridge")
             << std::string("Pausing the players before the machine sleeps") << std::string("delay");
        inhibitPending_ = true;
        manager_->callMethod(
            call,
            [this, onTaken](sdbus::MethodReply& reply, const sdbus::Error* error) {
                inhibitPending_ = false;
                sdbus::UnixFd fd;
                if (error != nullptr) {
                    Host::PrintError("logind: no sleep inhibitor: %s", DBus::Describe(*error).c_str());
                    return;
                }
                if (!DBus::Read(reply, fd) || !fd.isValid()) {
                    Host::PrintError("logind: Inhibit answered without a descriptor");
                    return;
                }
                inhibitor_.Reset(fd.release());
                Host::PrintLine("inhibitor taken");
                if (onTaken) onTaken();
            },
            kCallTimeoutUs);
    } catch (const sdbus::Error& e) {
        inhibitPending_ = false;
        Host::PrintError("logind: cannot ask for a sleep inhibitor: %s", DBus::Describe(e).c_str());
    }
}

void Logind::ReleaseInhibitor() { inhibitor_.Reset(); }

namespace {

class LogindSource final : public Source, public SleepInhibitor {
  public:
    explicit LogindSource(const SourceContext& context)
        : logind_(*context.System, context.Events, Handler(context), !context.LookOnly) {}

    void Start() override { logind_.Start(); }
    bool Present() const override { return logind_.Present(); }
    bool Settled() const override { return !logind_.Present() || logind_.LookedUp(); }
    std::vector<std::string> Describe() const override {
        if (!logind_.Present()) return {"logind: missing"};
        const std::string& path = logind_.SessionPath();
        std::string text;
        for (const std::string& s : seen_) text += (text.empty() ? "" : ", ") + s;
        return {
            "logind: present; session " + (path.empty() ? "none found" : path + " (" + logind_.SessionFound() + ")"),
            "session state: " + (text.empty() ? std::string("attended") : text)};
    }
    SleepInhibitor* Inhibitor() override { return this; }

    void Take() override { logind_.TakeInhibitor(); }
    bool Held() const override { return logind_.HoldsInhibitor(); }
    void Release() override { logind_.ReleaseInhibitor(); }

  private:
    // The service's handler; --status keeps what it saw for its report instead.
    Logind::SignalHandler Handler(const SourceContext& context) {
        if (!context.LookOnly) return context.OnSignal;
        return [this](Signal s, const std::string& why, bool) {
            seen_.push_back(std::string(SignalName(s)) + " (" + why + ")");
        };
    }

    std::vector<std::string> seen_;
    Logind logind_;
};

}  // namespace

std::unique_ptr<Source> MakeLogindSource(const SourceContext& context) {
    return std::make_unique<LogindSource>(context);
}

}  // namespace Bridge
