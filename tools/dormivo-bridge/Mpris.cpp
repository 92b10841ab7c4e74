// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Mpris.h"

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Bus.h"

namespace Bridge {

namespace {

constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayer[] = "org.mpris.MediaPlayer2.Player";

bool IsPlayerName(const std::string& name) { return name.rfind(kPrefix, 0) == 0 && name.size() > sizeof kPrefix - 1; }

}  // namespace

Mpris::Mpris(sdbus::IConnection& session, std::uint32_t callTimeoutMs)
    : bus_(session), timeoutUs_(static_cast<std::uint64_t>(callTimeoutMs) * 1000u) {}

void Mpris::Start() {
    try {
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
                                             const std::string sender = m.getSender();
                                             std::string interface;
                                             std::map<std::string, sdbus::Variant> changed;
                                             if (!DBus::Read(m, interface, changed)) return;
                                             for (auto& [name, player] : players_) {
                                                 if (player.Owner == sender) Apply(player, changed);
                                             }
                                         });
        auto proxy = sdbus::createProxy(bus_, DBus::kBusName, DBus::kBusPath);
        auto call = proxy->createMethodCall(DBus::kBusName, "ListNames");
        auto reply = proxy->callMethod(call, 2000000);
        std::vector<std::string> names;
        DBus::Read(reply, names);
        for (const std::string& name : names) {
            if (!IsPlayerName(name)) continue;
            const std::string owner = DBus::GetNameOwner(bus_, name);
            if (!owner.empty()) Add(name, owner);
        }
    } catch (const sdbus::Error& e) {
        Host::PrintError("players: cannot follow the session bus's players: %s", DBus::Describe(e).c_str());
    }
    if (players_.empty()) Host::PrintLine("players: none yet");
}

void Mpris::Add(const std::string& name, const std::string& owner) {
    Player& p = players_[name];
    p.Owner = owner;
    try {
        p.Proxy = sdbus::createProxy(bus_, owner, kPath);
        auto call = p.Proxy->createMethodCall(DBus::kProperties, "GetAll");
        call << std::string(kPlayer);
        p.Proxy->callMethod(
            call,
            [this, name, owner](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto it = players_.find(name);
                if (it == players_.end() || it->second.Owner != owner) return;
                std::map<std::string, sdbus::Variant> properties;
                if (error != nullptr) {
                    Host::PrintError("player %s: its state cannot be read: %s", name.c_str(),
                                     DBus::Describe(*error).c_str());
                } else if (!DBus::Read(reply, properties)) {
                    Host::PrintError("player %s: GetAll answered with an unexpected signature", name.c_str());
                }
                Apply(it->second, properties);
                const std::string line =
                    "player " + name + " " +
                    (it->second.Status.empty() ? "(state unknown)" : DBus::PeerText(it->second.Status));
                Host::PrintLine("%s", line.c_str());
                Said(line);
            },
            timeoutUs_);
    } catch (const sdbus::Error& e) {
        Host::PrintError("player %s: %s", name.c_str(), DBus::Describe(e).c_str());
    }
}

void Mpris::Remove(const std::string& name) {
    auto it = players_.find(name);
    if (it == players_.end()) return;
    std::map<std::uint64_t, Answered> pending = std::move(it->second.Pending);
    players_.erase(it);  // its proxy, and with it any call still waiting
    Host::PrintLine("player %s left", name.c_str());
    Said("player " + name + " left");
    for (auto& entry : pending) entry.second();
    PlayingMayHaveChanged();
}

void Mpris::Apply(Player& player, const std::map<std::string, sdbus::Variant>& properties) {
    std::string status;
    if (DBus::Property(properties, "PlaybackStatus", status)) {
        // Played again by the user: a later pause of theirs is not the bridge's.
        if (status == "Playing") player.PausedByBridge = false;
        player.Status = status;
        player.PausePending = false;
    }
    DBus::Property(properties, "CanPause", player.CanPause);
    DBus::Property(properties, "CanPlay", player.CanPlay);
    PlayingMayHaveChanged();
}

bool Mpris::AnyToPause() const {
    for (const auto& entry : players_) {
        const Player& p = entry.second;
        if (p.Proxy && p.Status == "Playing" && p.CanPause && !p.PausePending) return true;
    }
    return false;
}

bool Mpris::AnyPlaying() const {
    for (const auto& entry : players_) {
        if (entry.second.Status == "Playing") return true;
    }
    return false;
}

void Mpris::PlayingMayHaveChanged() {
    const bool now = AnyPlaying();
    if (now == playing_) return;
    playing_ = now;
    if (observer_) observer_(now ? "a player plays" : "no player plays");
    if (onPlaying_) onPlaying_(now);
}

void Mpris::Said(const std::string& text) {
    if (observer_) observer_(text);
}

void Mpris::Call(const std::string& name, Player& player, const char* method, const Answered& onAnswer,
                 std::function<void(Player&, bool ok)> after) {
    const std::uint64_t id = nextCall_++;
    player.Pending.emplace(id, onAnswer);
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
                const std::string line = error != nullptr ? what + " " + name + " failed: " + DBus::Describe(*error)
                                                          : what + " " + name + " done";
                Host::PrintLine("%s", line.c_str());
                Said(line);
                if (after) after(it->second, error == nullptr);
                answered();
            },
            timeoutUs_);
        // Said once the call is on its way: the line is not worth the player's wait.
        Host::PrintLine("%s %s", method, name.c_str());
        Said(std::string(method) + " " + name);
    } catch (const sdbus::Error& e) {
        const std::string line = std::string(method) + " " + name + " failed: " + DBus::Describe(e);
        Host::PrintLine("%s", line.c_str());
        Said(line);
        player.Pending.erase(id);
        if (after) after(player, false);
        onAnswer();
    }
}

std::size_t Mpris::PauseAll(const Answered& onAnswer, Remember remember) {
    std::vector<std::string> chosen;
    for (auto& [name, p] : players_) {
        if (p.Proxy && p.Status == "Playing" && p.CanPause) chosen.push_back(name);
    }
    for (const std::string& name : chosen) {
        Player& p = players_[name];
        p.PausePending = true;
        if (remember == Remember::Nothing) {
            Call(name, p, "Pause", onAnswer, [](Player& player, bool ok) { player.PausePending = ok; });
            continue;
        }
        p.PausedByBridge = true;
        Call(name, p, "Pause", onAnswer, [](Player& player, bool ok) {
            player.PausePending = ok;
            if (!ok) player.PausedByBridge = false;
        });
    }
    if (chosen.empty()) Host::PrintLine("no player is playing: nothing to pause");
    return chosen.size();
}

std::size_t Mpris::PlayPausedByBridge(const Answered& onAnswer) {
    std::vector<std::string> chosen;
    for (auto& [name, p] : players_) {
        if (p.Proxy && p.PausedByBridge && p.Status == "Paused") chosen.push_back(name);
    }
    for (const std::string& name : chosen) Call(name, players_[name], "Play", onAnswer, nullptr);
    return chosen.size();
}

std::size_t Mpris::CallPlaying(const char* method, const Answered& onAnswer) {
    std::vector<std::string> chosen;
    for (auto& [name, p] : players_) {
        if (p.Proxy && p.Status == "Playing") chosen.push_back(name);
    }
    for (const std::string& name : chosen) Call(name, players_[name], method, onAnswer, nullptr);
    return chosen.size();
}

void Mpris::ForgetPaused() {
    for (auto& entry : players_) entry.second.PausedByBridge = false;
}

}  // namespace Bridge
