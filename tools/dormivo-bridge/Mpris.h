// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The MPRIS sink: the media players on the session bus, followed as they come and go, and
// the calls the bridge makes on them (Pause, Play, PlayPause, Stop).
//
// A player is a process, not a name: VLC owns org.mpris.MediaPlayer2.vlc and
// org.mpris.MediaPlayer2.vlc.instance<PID> (on two connections), and each call goes to one of
// them only. Proxies that relay another player (playerctld) are left alone.
//
// Players report late (mpv's PropertiesChanged comes tens of milliseconds after it answered
// Pause, and not at all while the machine sleeps; until then it also answers questions with
// its old state) and out of order (a freshly started VLC reports a stale Playing after the
// bridge's Pause). So whether the bridge may play a player again is decided from the order
// of its reports and from its position: asked once it has said Paused, and again at the
// resume.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Bridge {

// What the bridge knows of its own Pause of a player, in this cycle.
struct PauseRecord {
    bool Answered = false;        // the player answered the Pause
    bool PausedReported = false;  // it said Paused since the Pause (a report, or an answer)
    bool BaselineAsked = false;   // asked where it is, after its first Paused
    bool HavePosition = false;    // and it gave its position
    std::int64_t PositionUs = 0;
    std::string UserActed;  // why the player is the user's now; empty: still the bridge's
};

// How far a paused player's position may move without having played (no player seen moves
// at all; the shortest play a user can make with two key presses moves it tens of ms).
inline constexpr std::int64_t kPositionToleranceUs = 10000;

enum class ResumeVerdict { Play, AlreadyPlaying, Users };
struct ResumeDecision {
    ResumeVerdict Verdict;
    std::string Why;  // for the line: why it is not played again
};

// At a resume: what to do with a player the bridge paused, from its record and what the
// player answers now (its PlaybackStatus, and its position when it gives one).
ResumeDecision DecideResume(const PauseRecord& record, const std::string& status, bool havePosition,
                            std::int64_t positionUs);

// A player that reports its state change (status is the new PlaybackStatus; seeked: the
// Seeked signal) while the bridge holds it paused: sets record.UserActed when that shows the
// user's hand, for players whose position cannot tell it at the resume.
void NoteReport(PauseRecord& record, const std::string& status, bool seeked);

// True when name (org.mpris.MediaPlayer2.X) is one of proxies or an instance of one.
bool IsProxyName(const std::string& name, const std::vector<std::string>& proxies);

class Mpris {
  public:
    Mpris(sdbus::IConnection& session, std::uint32_t callTimeoutMs, std::vector<std::string> proxies = {"playerctld"});

    // Lists the players on the bus and follows them.
    void Start();

    using Answered = std::function<void()>;
    // What the bridge keeps of a pause: Nothing (the pause when the headphones go: never
    // played again), Paused (played again at the resume when it is still paused as the bridge
    // left it, see DecideResume), PausedAndNewcomers (the pause decision of a cycle: also a
    // player that comes on the bus playing, or starts playing as it starts, before
    // ForgetPaused, is paused; its call's onAnswer comes from OnLateCall).
    enum class Remember { Nothing, Paused, PausedAndNewcomers };
    // Pause on every player that is Playing, can pause and has no Pause of the bridge's on its
    // way. onAnswer runs once per call, when the player answered, failed, timed out or left.
    // Returns the number of calls made.
    std::size_t PauseAll(const Answered& onAnswer, Remember remember = Remember::Paused);
    // Play on the players the bridge itself paused in this cycle that are still paused as it
    // left them: each is asked first (see DecideResume). onAnswer runs once per player asked,
    // once its Play (if any) is answered. Returns the number of players asked.
    std::size_t PlayPausedByBridge(const Answered& onAnswer);
    // method ("PlayPause", "Stop") on every player that is Playing.
    std::size_t CallPlaying(const char* method, const Answered& onAnswer);
    // A new cycle: nothing is remembered as paused by the bridge.
    void ForgetPaused();
    // Where the onAnswer of a call made later comes from (a player that came playing while
    // the pause holds); the bridge counts such a call as outstanding when it makes one.
    void OnLateCall(std::function<Answered()> make) { lateCall_ = std::move(make); }

    // Some player reports Playing.
    bool AnyPlaying() const;
    // Some player reports Playing, can pause, and has no Pause of the bridge's on its way.
    bool AnyToPause() const;
    // onChange runs each time AnyPlaying changes, with its new value.
    void OnPlayingChanged(std::function<void(bool playing)> onChange) { onPlaying_ = std::move(onChange); }
    // What happens to the players, as one text each (a call made, answered or failed, a
    // state reported, a player gone, a resume decided): what the bridge prints, for its
    // timeline.
    void Observe(std::function<void(const std::string& text)> observer) { observer_ = std::move(observer); }

    struct Player {
        std::string Name;                          // the name it is called by
        std::map<std::string, std::string> Names;  // every name of this player, with its owner
        std::string Owner;                         // Name's owner (a unique name)
        std::uint32_t Pid = 0;                     // 0: the bus did not say
        std::string Status;                        // PlaybackStatus: Playing, Paused, Stopped; empty until known
        bool CanPause = false;
        bool CanPlay = false;
        std::shared_ptr<PauseRecord> Paused;  // the bridge's Pause of this cycle, to be resumed
        // A Pause of the bridge's on its way, or answered while the player has said nothing
        // but Playing since: a player reports its new state some time after it answers.
        bool PausePending = false;
        bool Newcomer = false;  // came while the pause holds, not yet playing
        std::uint64_t JoinedMs = 0;
        std::unique_ptr<sdbus::IProxy> Proxy;
        std::map<std::uint64_t, Answered> Pending;  // calls without an answer yet
    };
    // By the name each is called by.
    const std::map<std::string, Player>& Players() const { return players_; }

  private:
    using Properties = std::map<std::string, sdbus::Variant>;
    void Add(const std::string& name, const std::string& owner);
    void Join(const std::string& name, const std::string& owner, std::uint32_t pid);
    void Remove(const std::string& name);
    Player* ByOwner(const std::string& owner);
    void Apply(Player& player, const Properties& properties);
    void Reported(Player& player, const std::string& status);
    void Pause(Player& player, const Answered& onAnswer, bool remember);
    static bool ToPause(const Player& player);
    void Call(Player& player, const char* method, const Answered& onAnswer,
              std::function<void(Player&, bool ok)> after);
    // GetAll of the player interface, answered into then (with nullptr when it failed, timed
    // out or the player left). Counts as a call: pending until answered.
    void Ask(Player& player, std::function<void(Player*, const Properties*)> then);
    // A line printed and given to the observer.
    void Tell(const std::string& line);
    void PlayingMayHaveChanged();

    sdbus::IConnection& bus_;
    std::uint64_t timeoutUs_;
    std::vector<std::string> proxies_;
    std::map<std::string, Player> players_;       // by Name
    std::map<std::string, std::string> byName_;   // every name of a player → its Name
    std::map<std::string, std::string> joining_;  // names whose owner's process is being asked
    std::uint64_t nextCall_ = 1;
    bool holdNewcomers_ = false;
    std::function<Answered()> lateCall_;
    std::function<void(bool)> onPlaying_;
    std::function<void(const std::string&)> observer_;
    bool playing_ = false;
    std::unique_ptr<sdbus::IProxy> busProxy_;
    sdbus::Slot ownerMatch_, propertiesMatch_, seekedMatch_;
};

}  // namespace Bridge
