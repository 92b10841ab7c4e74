// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Whether a resume plays a player again, from what the bridge saw of its own Pause and what
// the player shows when asked at the resume; and which names are proxies.
#include <gtest/gtest.h>

#include "tools/dormivo-bridge/Mpris.h"

namespace {

using Bridge::PauseRecord;
using Bridge::ResumeVerdict;

// What the player reported after the bridge's Pause, in order: a PlaybackStatus, or "Seeked".
using Reports = std::vector<std::string>;

struct Case {
    const char* Name;
    bool HavePosition;        // it gave its position right after the Pause
    std::int64_t PausedAtUs;  // that position
    Reports Heard;
    std::string StatusNow;  // asked at the resume
    bool PositionNow;
    std::int64_t PositionNowUs;
    ResumeVerdict Expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class ResumeDecisions : public ::testing::TestWithParam<Case> {};

TEST_P(ResumeDecisions, FollowWhatThePlayerShows) {
    const Case& c = GetParam();
    PauseRecord record;
    record.Answered = true;
    record.HavePosition = c.HavePosition;
    record.PositionUs = c.PausedAtUs;
    for (const std::string& report : c.Heard) {
        Bridge::NoteReport(record, report == "Seeked" ? std::string() : report, report == "Seeked");
    }
    const auto decision = Bridge::DecideResume(record, c.StatusNow, c.PositionNow, c.PositionNowUs);
    EXPECT_EQ(decision.Verdict, c.Expected) << decision.Why;
    if (c.Expected == ResumeVerdict::Users) {
        EXPECT_FALSE(decision.Why.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeDecisions,
    ::testing::Values(
        // A player with a position: its reports do not count, its position does.
        Case{"paused where the bridge left it", true, 466192, {"Paused"}, "Paused", true, 466192, ResumeVerdict::Play},
        Case{"mpv's report not in yet", false, 0, {}, "Paused", true, 466192, ResumeVerdict::Play},
        Case{"mpv's report not in yet, its answer still the old state",
             false,
             0,
             {},
             "Playing",
             true,
             466192,
             ResumeVerdict::Play},
        Case{"VLC's stale Playing, its Paused not in yet",
             false,
             0,
             {"Playing"},
             "Playing",
             true,
             300434,
             ResumeVerdict::Play},
        Case{"VLC's stale Playing before its Paused",
             true,
             300434,
             {"Playing", "Paused", "Paused"},
             "Paused",
             true,
             300434,
             ResumeVerdict::Play},
        Case{"two presses 31 ms apart: one Paused, never Playing",
             true,
             466192,
             {"Paused", "Paused"},
             "Paused",
             true,
             498631,
             ResumeVerdict::Users},
        Case{"moved back by the user", true, 466192, {"Seeked"}, "Paused", true, 100000, ResumeVerdict::Users},
        Case{"within the tolerance",
             true,
             466192,
             {},
             "Paused",
             true,
             466192 + Bridge::kPositionToleranceUs,
             ResumeVerdict::Play},
        Case{"just past it",
             true,
             466192,
             {},
             "Paused",
             true,
             466193 + Bridge::kPositionToleranceUs,
             ResumeVerdict::Users},
        Case{"played by the user and still playing",
             true,
             466192,
             {"Paused", "Playing"},
             "Playing",
             true,
             900000,
             ResumeVerdict::AlreadyPlaying},
        Case{"stopped by the user", true, 466192, {"Stopped"}, "Stopped", true, 0, ResumeVerdict::Users},
        Case{"its state unknown", true, 466192, {}, "", false, 0, ResumeVerdict::Users},
        Case{"no position at the resume", true, 466192, {}, "Paused", false, 0, ResumeVerdict::Play},
        // Without a position, the order of its reports is all there is.
        Case{"no position, only its Paused", false, 0, {"Paused"}, "Paused", false, 0, ResumeVerdict::Play},
        Case{"no position, a stale Playing first",
             false,
             0,
             {"Playing", "Paused"},
             "Paused",
             false,
             0,
             ResumeVerdict::Play},
        Case{"no position, played and paused by the user",
             false,
             0,
             {"Paused", "Playing", "Paused"},
             "Paused",
             false,
             0,
             ResumeVerdict::Users},
        Case{"no position, moved", false, 0, {"Paused", "Seeked"}, "Paused", false, 0, ResumeVerdict::Users},
        Case{"no position, stopped and paused",
             false,
             0,
             {"Paused", "Stopped", "Paused"},
             "Paused",
             false,
             0,
             ResumeVerdict::Users}));

TEST(ProxyNames, AProxyAndItsInstancesButNothingElse) {
    const std::vector<std::string> proxies = {"playerctld", "kdeconnect.mpris"};
    const std::vector<std::pair<const char*, bool>> cases = {
        {"org.mpris.MediaPlayer2.playerctld", true},
        {"org.mpris.MediaPlayer2.playerctld.instance2", true},
        {"org.mpris.MediaPlayer2.kdeconnect.mpris", true},
        {"org.mpris.MediaPlayer2.kdeconnect", false},
        {"org.mpris.MediaPlayer2.playerctldx", false},
        {"org.mpris.MediaPlayer2.vlc", false},
        {"org.mpris.playerctld", false},
        {"playerctld", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(Bridge::IsProxyName(name, proxies), expected) << name;
    EXPECT_FALSE(Bridge::IsProxyName("org.mpris.MediaPlayer2.playerctld", {}));
}

}  // namespace
