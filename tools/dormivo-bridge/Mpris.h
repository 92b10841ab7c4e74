// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The MPRIS sink: the media players on the session bus, followed as they come and go, and
// the calls the bridge makes on them (Pause, Play, PlayPause, Stop).
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Bridge {

class Mpris {
  public:
    Mpris(sdbus::IConnection& session, std::uint32_t callTimeoutMs);

    // Lists the players on the bus and follows them.
    void Start();

    using Answered = std::function<void()>;
    // Pause on every player that is Playing and can pause; unless forgotten, the bridge
    // remembers each one it paused (a later resume may play it again). onAnswer runs once per
    // call, when the player answered, failed, timed out or left. Returns the number of calls made.
    enum class Remember { Paused, Nothing };
    std::size_t PauseAll(const Answered& onAnswer, Remember remember = Remember::Paused);
    // Play on the players the bridge itself paused and that are still Paused.
    std::size_t PlayPausedByBridge(const Answered& onAnswer);
    // method ("PlayPause", "Stop") on every player that is Playing.
    std::size_t CallPlaying(const char* method, const Answered& onAnswer);
    // A new cycle: nothing is remembered as paused by the bridge.
    void ForgetPaused();

    // Some player reports Playing.
    bool AnyPlaying() const;
    // Some player reports Playing, can pause, and has no Pause of the bridge's on its way (a
    // player reports its pause some time after it answered).
    bool AnyToPause() const;
    // onChange runs each time AnyPlaying changes, with its new value.
    void OnPlayingChanged(std::function<void(bool playing)> onChange) { onPlaying_ = std::move(onChange); }
    // What happens to the players, as one text each (a call made, answered or failed, a
    // state reported, a player gone): what the bridge prints, for its timeline.
    void Observe(std::function<void(const std::string& text)> observer) { observer_ = std::move(observer); }

    struct Player {
        std::string Owner;
        std::string Status;  // PlaybackStatus: Playing, Paused, Stopped; empty until known
        bool CanPause = false;
        bool CanPlay = false;
        bool PausedByBridge = false;
        std::unique_ptr<sdbus::IProxy> Proxy;
        std::map<std::uint64_t, Answered> Pending;  // calls without an answer yet
        // A Pause of the bridge's on its way, or answered and not reported yet: a player
        // reports its new state some time after it answers.
        bool PausePending = false;
    };
    const std::map<std::string, Player>& Players() const { return players_; }

  private:
    void Add(const std::string& name, const std::string& owner);
    void Remove(const std::string& name);
    void Apply(Player& player, const std::map<std::string, sdbus::Variant>& properties);
    void Call(const std::string& name, Player& player, const char* method, const Answered& onAnswer,
              std::function<void(Player&, bool ok)> after);

    void Said(const std::string& text);
    void PlayingMayHaveChanged();

    sdbus::IConnection& bus_;
    std::uint64_t timeoutUs_;
    std::function<void(bool)> onPlaying_;
    std::function<void(const std::string&)> observer_;
    bool playing_ = false;
    std::map<std::string, Player> players_;  // by well-known name
    std::uint64_t nextCall_ = 1;
    sdbus::Slot ownerMatch_, propertiesMatch_;
};

}  // namespace Bridge
