// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Mpris.h"

#include <algorithm>

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/Loop.h"

namespace Bridge {

namespace {

constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";
// How long after it comes a player's first Playing counts as its start (mpv and VLC report
// Playing about 100 ms after they take their name), not as the user's play.
constexpr std::uint64_t kNewcomerMs = 3000;
constexpr std::uint64_t kBusCallUs = 2000000;

bool IsPlayerName(const std::string& name) { return name.rfind(kPrefix, 0) == 0 && name.size() > sizeof kPrefix - 1; }

std::string Millis(std::int64_t us) { return std::to_string(us / 1000) + " ms"; }

}  // namespace

ResumeDecision DecideResume(const PauseRecord& record, const std::string& status, bool havePosition,
                            std::int64_t positionUs) {
    if (!record.UserActed.empty()) return {ResumeVerdict::Users, record.UserActed};
    if (status == "Playing") {
        // After its own Paused report, a Playing is the player's state now. Before it, it may
        // be what the player had before it paused (mpv answers from its last state change,
        // which is still on its way): Play is then what the bridge means, and on a player
        // that does play it changes nothing.
        if (record.PausedReported) return {ResumeVerdict::AlreadyPlaying, "it plays"};
        return {ResumeVerdict::Play, {}};
    }
    if (status != "Paused") {
        return {ResumeVerdict::Users, "it is " + (status.empty() ? "in no known state" : DBus::PeerText(status))};
    }
    if (record.HavePosition && havePosition) {
        const std::int64_t moved = positionUs - record.PositionUs;
        if (moved > kPositionToleranceUs || moved < -kPositionToleranceUs) {
            return {ResumeVerdict::Users, "it played or was moved since the bridge paused it (position " +
                                              Millis(positionUs) + ", " + Millis(record.PositionUs) + " then)"};
        }
    }
    return {ResumeVerdict::Play, {}};
}

void NoteReport(PauseRecord& record, const std::string& status, bool seeked) {
    if (status == "Paused") record.PausedReported = true;
    // A player with a position is judged by it at the resume: its reports may be stale.
    if (record.HavePosition || !record.UserActed.empty()) return;
    if (seeked) {
        record.UserActed = "it was moved while the bridge held it paused";
    } else if (status == "Playing" && record.PausedReported) {
        record.UserActed = "it played after the bridge paused it";
    } else if (status == "Stopped") {
        record.UserActed = "it was stopped";
    }
}

bool IsProxyName(const std::string& name, const std::vector<std::string>& proxies) {
    if (!IsPlayerName(name)) return false;
    const std::string rest = name.substr(sizeof kPrefix - 1);
    return std::any_of(proxies.begin(), proxies.end(), [&rest](const std::string& proxy) {
        return rest == proxy ||
               (rest.size() > proxy.size() && rest.compare(0, proxy.size(), proxy) == 0 && rest[proxy.size()] == '.');
    });
}

Mpris::Mpris(sdbus::IConnection& session, std::uint32_t callTimeoutMs, std::vector<std::string> proxies)
    : bus_(session), timeoutUs_(static_cast<std::uint64_t>(callTimeoutMs) * 1000u), proxies_(std::move(proxies)) {}

void Mpris::Start() {
    std::size_t found = 0;
    try {
        busProxy_ = sdbus::createProxy(bus_, DBus::kBusName, DBus::kBusPath);
        ownerMatch_ = bus_.addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
            "arg0namespace='org.mpris.MediaPlayer2'",
            [this](sdbus::Message& m) {
                std::string name, oldOwner, newOwner;
                if (m.getSender() != DBus::kBusName || !DBus::Read(m, name, oldOwner, newOwner)) return;
                if (!IsPlayerName(name)) return;
                if (!oldOwner.empty()) Remove(name);
                if (!newOwner.empty()) Add(name, newOwner);
            });
        propertiesMatch_ = bus_.addMatch(DBus::SignalRule("", kPath, DBus::kProperties, "PropertiesChanged", kPlayer),
                                         [this](sdbus::Message& m) {
                                             Player* player = ByOwner(m.getSender());
                                             std::string interface;
                                             Properties changed;
                                             if (player == nullptr || !DBus::Read(m, interface, changed)) return;
                                             Apply(*player, changed);
                                         });
        seekedMatch_ = bus_.addMatch(DBus::SignalRule("", kPath, kPlayer, "Seeked"), [this](sdbus::Message& m) {
            Player* player = ByOwner(m.getSender());
            if (player != nullptr && player->Paused) NoteReport(*player->Paused, {}, true);
        });
        auto call = busProxy_->createMethodCall(DBus::kBusName, "ListNames");
        auto reply = busProxy_->callMethod(call, kBusCallUs);
        std::vector<std::string> names;
        DBus::Read(reply, names);
        // In order, so that a player's shortest name (vlc before vlc.instance123) is the one
        // it is called by.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!IsPlayerName(name)) continue;
            const std::string owner = DBus::GetNameOwner(bus_, name);
            if (owner.empty()) continue;
            ++found;
            Add(name, owner);
        }
    } catch (const sdbus::Error& e) {
        Host::PrintError("players: cannot follow the session bus's players: %s", DBus::Describe(e).c_str());
    }
    if (found == 0) Host::PrintLine("players: none yet");
}

void Mpris::Add(const std::string& name, const std::string& owner) {
    if (IsProxyName(name, proxies_)) {
        Host::PrintLine("player %s: a proxy of other players, left alone (proxies)", name.c_str());
        return;
    }
    // The bus says which process owns the connection: one process is one player, however
    // many names (and connections) it has.
    joining_[name] = owner;
    auto joined = [this, name, owner](std::uint32_t pid) {
        auto it = joining_.find(name);
        if (it == joining_.end() || it->second != owner) return;  // it left, or changed hands
        joining_.erase(it);
        Join(name, owner, pid);
    };
    try {
        auto call = busProxy_->createMethodCall(DBus::kBusName, "GetConnectionUnixProcessID");
        call << owner;
        busProxy_->callMethod(
            call,
            [joined](sdbus::MethodReply& reply, const sdbus::Error* error) {
                std::uint32_t pid = 0;
                if (error != nullptr || !DBus::Read(reply, pid)) pid = 0;  // then by its connection only
                joined(pid);
            },
            kBusCallUs);
    } catch (const sdbus::Error&) {
        joined(0);
    }
}

Mpris::Player* Mpris::ByOwner(const std::string& owner) {
    for (auto& [key, player] : players_) {
        for (const auto& [name, nameOwner] : player.Names) {
            if (nameOwner == owner) return &player;
        }
    }
    return nullptr;
}

void Mpris::Join(const std::string& name, const std::string& owner, std::uint32_t pid) {
    Player* same = ByOwner(owner);
    if (same == nullptr && pid != 0) {
        for (auto& [key, player] : players_) {
            if (player.Pid == pid) same = &player;
        }
    }
    if (same != nullptr) {
        same->Names[name] = owner;
        byName_[name] = same->Name;
        Tell("player " + name + ": the same player as " + same->Name + " (process " + std::to_string(same->Pid) +
             "), called once");
        return;
    }
    Player& p = players_[name];
    p.Name = name;
    p.Owner = owner;
    p.Pid = pid;
    p.Names[name] = owner;
    p.JoinedMs = NowMs();
    p.Newcomer = holdNewcomers_;
    byName_[name] = name;
    try {
        p.Proxy = sdbus::createProxy(bus_, owner, kPath);
    } catch (const sdbus::Error& e) {
        Host::PrintError("player %s: %s", name.c_str(), DBus::Describe(e).c_str());
        return;
    }
    Ask(p, [this, name](Player* player, const Properties* properties) {
        if (player == nullptr) return;
        const bool known = properties != nullptr && !player->Status.empty();
        Tell("player " + name + " " + (known ? DBus::PeerText(player->Status) : "(state unknown)"));
    });
}

void Mpris::Remove(const std::string& name) {
    joining_.erase(name);
    auto key = byName_.find(name);
    if (key == byName_.end()) return;
    auto it = players_.find(key->second);
    byName_.erase(key);
    if (it == players_.end()) return;
    Player& p = it->second;
    p.Names.erase(name);
    if (p.Names.empty()) {
        std::map<std::uint64_t, Answered> pending = std::move(p.Pending);
        players_.erase(it);  // its proxy, and with it any call still waiting
        Tell("player " + name + " left");
        for (auto& entry : pending) entry.second();
        PlayingMayHaveChanged();
        return;
    }
    if (name != p.Name) {
        Tell("player " + name + " left; the player stays as " + p.Name);
        return;
    }
    // The name it was called by went, another stays: it is called by that one from now on.
    // Calls to the old owner go with the old proxy; they count as answered.
    Player moved = std::move(p);
    players_.erase(it);
    std::map<std::uint64_t, Answered> pending = std::move(moved.Pending);
    moved.Pending.clear();
    moved.Name = moved.Names.begin()->first;
    moved.Owner = moved.Names.begin()->second;
    try {
        moved.Proxy = sdbus::createProxy(bus_, moved.Owner, kPath);
    } catch (const sdbus::Error& e) {
        moved.Proxy.reset();
        Host::PrintError("player %s: %s", moved.Name.c_str(), DBus::Describe(e).c_str());
    }
    for (const auto& [other, owner] : moved.Names) byName_[other] = moved.Name;
    const std::string stays = moved.Name;
    players_.emplace(stays, std::move(moved));
    Tell("player " + name + " left; the player stays as " + stays);
    for (auto& entry : pending) entry.second();
}

void Mpris::Apply(Player& player, const Properties& properties) {
    DBus::Property(properties, "CanPause", player.CanPause);
    DBus::Property(properties, "CanPlay", player.CanPlay);
    std::string status;
    if (DBus::Property(properties, "PlaybackStatus", status)) Reported(player, status);
    PlayingMayHaveChanged();
}

void Mpris::Reported(Player& player, const std::string& status) {
    player.Status = status;
    // A Playing after a Pause may be the old state still on its way (see DecideResume); any
    // other state is the player's answer to it.
    if (status != "Playing") player.PausePending = false;
    if (player.Paused) {
        const std::shared_ptr<PauseRecord> record = player.Paused;
        NoteReport(*record, status, false);
        if (status == "Paused" && !record->BaselineAsked) {
            // Paused as it says itself: where it is now is where the bridge left it, what the
            // resume compares with. Asked, not taken from its reports.
            record->BaselineAsked = true;
            Ask(player, [this, record](Player* asked, const Properties* properties) {
                std::int64_t position = 0;
                if (asked == nullptr || properties == nullptr) return;
                if (asked->Status == "Paused" && DBus::Property(*properties, "Position", position)) {
                    record->HavePosition = true;
                    record->PositionUs = position;
                    Tell("player " + asked->Name + " paused at " + Millis(position));
                } else {
                    Tell("player " + asked->Name + " paused, no position");
                }
            });
        }
    }
    if (player.Newcomer && status == "Playing") {
        player.Newcomer = false;
        // A player that starts playing as it starts, while the cycle's pause holds, is paused
        // as it would have been had it been there (a player started just before the lock
        // takes its name just after); a later play is the user's own.
        if (holdNewcomers_ && NowMs() - player.JoinedMs <= kNewcomerMs && !player.Paused && ToPause(player)) {
            Tell("player " + player.Name + " came playing while the pause holds: pausing it");
            Pause(player, lateCall_ ? lateCall_() : Answered([] {}), true);
        }
    }
}

void Mpris::Ask(Player& player, std::function<void(Player*, const Properties*)> then) {
    const std::uint64_t id = nextCall_++;
    player.Pending.emplace(id, [then] { then(nullptr, nullptr); });
    const std::string name = player.Name;
    const std::string owner = player.Owner;
    try {
        auto call = player.Proxy->createMethodCall(DBus::kProperties, "GetAll");
        call << std::string(kPlayer);
        player.Proxy->callMethod(
            call,
            [this, name, owner, id, then](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto it = players_.find(name);
                if (it == players_.end() || it->second.Owner != owner) return;
                if (it->second.Pending.erase(id) == 0) return;
                Properties properties;
                if (error != nullptr) {
                    Host::PrintError("player %s: its state cannot be read: %s", name.c_str(),
                                     DBus::Describe(*error).c_str());
                    then(&it->second, nullptr);
                    return;
                }
                if (!DBus::Read(reply, properties)) {
                    Host::PrintError("player %s: GetAll answered with an unexpected signature", name.c_str());
                    then(&it->second, nullptr);
                    return;
                }
                Apply(it->second, properties);
                then(&it->second, &properties);
            },
            timeoutUs_);
    } catch (const sdbus::Error& e) {
        Host::PrintError("player %s: its state cannot be read: %s", name.c_str(), DBus::Describe(e).c_str());
        player.Pending.erase(id);
        then(&player, nullptr);
    }
}

void Mpris::Call(Player& player, const char* method, const Answered& onAnswer,
                 std::function<void(Player&, bool ok)> after) {
    const std::uint64_t id = nextCall_++;
    player.Pending.emplace(id, onAnswer);
    const std::string name = player.Name;
    try {
        auto call = player.Proxy->createMethodCall(kPlayer, method);
        const std::string owner = player.Owner;
        const std::string what = method;
        player.Proxy->callMethod(
            call,
            [this, name, owner, id, what, after](sdbus::MethodReply&, const sdbus::Error* error) {
                auto it = players_.find(name);
                if (it == players_.end() || it->second.Owner != owner) return;
                auto pending = it->second.Pending.find(id);
                if (pending == it->second.Pending.end()) return;
                Answered answered = std::move(pending->second);
                it->second.Pending.erase(pending);
                Tell(error != nullptr ? what + " " + name + " failed: " + DBus::Describe(*error)
                                      : what + " " + name + " done");
                if (after) after(it->second, error == nullptr);
                answered();
            },
            timeoutUs_);
        // Said once the call is on its way: the line is not worth the player's wait.
        Tell(std::string(method) + " " + name);
    } catch (const sdbus::Error& e) {
        Tell(std::string(method) + " " + name + " failed: " + DBus::Describe(e));
        player.Pending.erase(id);
        if (after) after(player, false);
        onAnswer();
    }
}

bool Mpris::ToPause(const Player& player) {
    return player.Proxy && player.Status == "Playing" && player.CanPause && !player.PausePending;
}

void Mpris::Pause(Player& player, const Answered& onAnswer, bool remember) {
    // Not remembered: never played again, whatever the cycle's record said before.
    std::shared_ptr<PauseRecord> record = remember ? std::make_shared<PauseRecord>() : nullptr;
    player.Paused = record;
    player.PausePending = true;
    Call(player, "Pause", onAnswer, [record](Player& p, bool ok) {
        if (!ok) p.PausePending = false;
        if (!record || p.Paused != record) return;  // not remembered, or a new cycle
        if (ok) {
            record->Answered = true;
        } else {
            p.Paused.reset();
        }
    });
}

std::size_t Mpris::PauseAll(const Answered& onAnswer, Remember remember) {
    if (remember == Remember::PausedAndNewcomers) {
        holdNewcomers_ = true;
        // A player whose state is not known yet came just now: it is watched as one that comes.
        for (auto& [name, p] : players_) {
            if (p.Status.empty()) p.Newcomer = true;
        }
    }
    std::vector<std::string> chosen;
    bool playing = false;
    for (auto& [name, p] : players_) {
        playing = playing || p.Status == "Playing";
        if (ToPause(p)) chosen.push_back(name);
    }
    for (const std::string& name : chosen) Pause(players_[name], onAnswer, remember != Remember::Nothing);
    if (!playing) {
        Host::PrintLine("no player is playing: nothing to pause");
    } else if (chosen.empty()) {
        Host::PrintLine("nothing to pause: each player that plays has a Pause on its way or cannot pause");
    }
    return chosen.size();
}

std::size_t Mpris::PlayPausedByBridge(const Answered& onAnswer) {
    std::vector<std::string> chosen;
    for (auto& [name, p] : players_) {
        if (p.Proxy && p.Paused) chosen.push_back(name);
    }
    for (const std::string& name : chosen) {
        Player& p = players_[name];
        // Shared with a question still on its way about where the player paused: it is
        // answered first, and the decision sees it.
        const std::shared_ptr<const PauseRecord> record = p.Paused;
        // Asked now, as it is: a report may still be on its way (mpv sends one tens of ms
        // after it answered, or after a wake when the machine slept before it could).
        Ask(p, [this, record, onAnswer](Player* player, const Properties* properties) {
            if (player == nullptr || properties == nullptr) {
                onAnswer();
                return;
            }
            std::int64_t position = 0;
            const bool havePosition = DBus::Property(*properties, "Position", position);
            const ResumeDecision decision = DecideResume(*record, player->Status, havePosition, position);
            switch (decision.Verdict) {
                case ResumeVerdict::Play: Call(*player, "Play", onAnswer, nullptr); return;
                case ResumeVerdict::AlreadyPlaying:
                    Tell("Play " + player->Name + ": not needed, " + decision.Why);
                    break;
                case ResumeVerdict::Users:
                    Tell("Play " + player->Name + ": not sent, the player is the user's: " + decision.Why);
                    break;
            }
            onAnswer();
        });
    }
    return chosen.size();
}

std::size_t Mpris::CallPlaying(const char* method, const Answered& onAnswer) {
    std::vector<std::string> chosen;
    for (auto& [name, p] : players_) {
        if (p.Proxy && p.Status == "Playing") chosen.push_back(name);
    }
    for (const std::string& name : chosen) Call(players_[name], method, onAnswer, nullptr);
    return chosen.size();
}

void Mpris::ForgetPaused() {
    holdNewcomers_ = false;
    for (auto& entry : players_) {
        entry.second.Paused.reset();
        entry.second.Newcomer = false;
        // A player that answered Pause and never said another word plays as far as the bridge
        // knows: the next cycle may pause it again.
        entry.second.PausePending = false;
    }
}

bool Mpris::AnyToPause() const {
    return std::any_of(players_.begin(), players_.end(), [](const auto& entry) { return ToPause(entry.second); });
}

bool Mpris::AnyPlaying() const {
    return std::any_of(players_.begin(), players_.end(),
                       [](const auto& entry) { return entry.second.Status == "Playing"; });
}

void Mpris::PlayingMayHaveChanged() {
    const bool now = AnyPlaying();
    if (now == playing_) return;
    playing_ = now;
    if (observer_) observer_(now ? "a player plays" : "no player plays");
    if (onPlaying_) onPlaying_(now);
}

void Mpris::Tell(const std::string& line) {
    Host::PrintLine("%s", line.c_str());
    if (observer_) observer_(line);
}

}  // namespace Bridge
