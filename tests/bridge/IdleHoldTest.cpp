// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The idle hold: the inhibitor is taken once the library has kept playback going and a player
// plays, and released at the resume, when no player plays, when what kept it playing goes,
// and at the stop.
#include <gtest/gtest.h>

#include <functional>

#include "tools/dormivo-bridge/IdleHold.h"

namespace {

using Bridge::Accessories;
using Bridge::IdleHold;
using Do = IdleHold::Step::Do;

constexpr Accessories kNothing{false, false};
constexpr Accessories kHeadphones{true, false};
constexpr Accessories kBluetooth{false, true};
constexpr Accessories kBoth{true, true};

struct Step {
    std::function<IdleHold::Step(IdleHold&)> Event;
    IdleHold::Step Expected;
};

struct Case {
    const char* Name;
    std::vector<Step> Steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

IdleHold::Step Take(const char* why) { return {Do::Take, why}; }
IdleHold::Step Release(const char* why) { return {Do::Release, why}; }
const IdleHold::Step kNone{};

auto Kept(Accessories a, bool playing) {
    return [=](IdleHold& h) { return h.Kept(a, playing); };
}
auto Playing(bool playing) {
    return [=](IdleHold& h) { return h.Playing(playing); };
}
auto Changed(Accessories a) {
    return [=](IdleHold& h) { return h.AccessoriesChanged(a); };
}
IdleHold::Step Paused(IdleHold& h) { return h.Paused(); }
IdleHold::Step Resumed(IdleHold& h) { return h.Resumed(); }
IdleHold::Step Stopping(IdleHold& h) { return h.Stopping(); }

class IdleHoldSequences : public ::testing::TestWithParam<Case> {};

TEST_P(IdleHoldSequences, TakesAndReleasesAsTheCycleGoes) {
    IdleHold hold;
    int n = 0;
    for (const Step& step : GetParam().Steps) {
        const IdleHold::Step got = step.Event(hold);
        EXPECT_EQ(static_cast<int>(got.What), static_cast<int>(step.Expected.What)) << "step " << n;
        EXPECT_EQ(got.Why, step.Expected.Why) << "step " << n;
        ++n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, IdleHoldSequences,
    ::testing::Values(
        Case{"HeadphonesUntilTheResume",
             {{Kept(kHeadphones, true), Take("playing through headphones")},
              {Resumed, Release("the resume")},
              {Playing(true), kNone}}},
        Case{"BluetoothUntilNoPlayerPlays",
             {{Kept(kBluetooth, true), Take("playing through Bluetooth audio")},
              {Playing(false), Release("no player plays")},
              {Playing(true), Take("playing through Bluetooth audio")}}},
        Case{"TheSwitchUntilTheStop",
             {{Kept(kNothing, true), Take("playing on while unattended (EnableUnattendedNotPause)")},
              {Stopping, Release("stopping")}}},
        Case{"APlayerThatStartsLaterInTheCycle",
             {{Kept(kHeadphones, false), kNone}, {Playing(true), Take("playing through headphones")}}},
        Case{"TheHeadphonesGoing",
             {{Kept(kHeadphones, true), Take("playing through headphones")},
              {Changed(kNothing), Release("the headphones went")},
              {Changed(kHeadphones), kNone},
              {Playing(true), kNone}}},
        Case{"TheOtherAccessoryStillKeepsIt",
             {{Kept(kBoth, true), Take("playing through headphones")},
              {Changed(kBluetooth), kNone},
              {Changed(kNothing), Release("the Bluetooth audio device went")}}},
        Case{"AnAccessoryComingDoesNothing",
             {{Kept(kNothing, true), Take("playing on while unattended (EnableUnattendedNotPause)")},
              {Changed(kHeadphones), kNone}}},
        Case{"ThePlayersPausedByTheLibraryThisCycle",
             {{Paused, kNone},
              {Kept(kNothing, true), kNone},
              {Playing(true), kNone},
              {Resumed, kNone},
              {Kept(kHeadphones, true), Take("playing through headphones")}}},
        Case{"APauseLaterInTheCycle",
             {{Kept(kHeadphones, true), Take("playing through headphones")},
              {Paused, Release("the players were paused")}}},
        Case{"NothingBeforeTheKeepAlive",
             {{Playing(true), kNone}, {Changed(kHeadphones), kNone}, {Resumed, kNone}, {Stopping, kNone}}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
