// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The sleep hold: a sleep is released once its transitions have reached the plug-in window and
// every player call has been answered, and not before.
#include <gtest/gtest.h>

#include "tools/dormivo-bridge/SleepHold.h"

namespace {

using Bridge::SleepHold;

enum class Event { Begin, Broadcast, Sealed, Handled, Calls, Answered };

struct Step {
    Event What;
    bool Due;  // what Due() says after it
    std::size_t Calls = 0;
};

struct Case {
    const char* Name;
    std::vector<Step> Steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class SleepHoldSequences : public ::testing::TestWithParam<Case> {};

TEST_P(SleepHoldSequences, IsDueExactlyWhenEverythingItWaitsForIsDone) {
    SleepHold hold;
    int n = 0;
    for (const Step& step : GetParam().Steps) {
        switch (step.What) {
            case Event::Begin: hold.Begin(1000); break;
            case Event::Broadcast: hold.Broadcast(); break;
            case Event::Sealed: hold.Sealed(); break;
            case Event::Handled: hold.Handled(); break;
            case Event::Calls: hold.CallsMade(step.Calls); break;
            case Event::Answered: hold.CallAnswered(); break;
        }
        EXPECT_EQ(hold.Due(), step.Due) << "step " << n;
        ++n;
    }
}

using E = Event;
INSTANTIATE_TEST_SUITE_P(
    Sequences, SleepHoldSequences,
    ::testing::Values(
        Case{"TheSleepsTransitionsHandled",
             {{E::Begin, false},
              {E::Broadcast, false},
              {E::Broadcast, false},
              {E::Sealed, false},
              {E::Handled, false},
              {E::Handled, true}}},
        Case{"NothingBroadcastIsDueAtOnce", {{E::Begin, false}, {E::Sealed, true}}},
        Case{"ThePlayersAnswersAreWaitedFor",
             {{E::Begin, false},
              {E::Broadcast, false},
              {E::Sealed, false},
              {E::Calls, false, 2},
              {E::Handled, false},
              {E::Answered, false},
              {E::Answered, true}}},
        // The window messages come in the order of the broadcasts: one still on its way from
        // before the sleep comes before the sleep's own.
        Case{"AnEarlierTransitionStillOnItsWayIsWaitedFor",
             {{E::Broadcast, false},
              {E::Begin, false},
              {E::Broadcast, false},
              {E::Sealed, false},
              {E::Handled, false},
              {E::Handled, true}}},
        Case{"ACallMadeBeforeTheSleepIsWaitedFor",
             {{E::Calls, false, 1}, {E::Begin, false}, {E::Sealed, false}, {E::Answered, true}}},
        Case{"AnAnswerWithoutACallCountsForNothing",
             {{E::Begin, false}, {E::Answered, false}, {E::Calls, false, 1}, {E::Sealed, false}, {E::Answered, true}}},
        Case{"NoHoldIsNeverDue",
             {{E::Broadcast, false}, {E::Handled, false}, {E::Calls, false, 1}, {E::Answered, false}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SleepHold, OneHoldAtATimeAndItsLengthFromItsOwnStart) {
    SleepHold hold;
    EXPECT_EQ(hold.End(500), std::nullopt) << "no hold to end";
    EXPECT_TRUE(hold.Begin(1000));
    EXPECT_FALSE(hold.Begin(1200)) << "a second sleep keeps the first one's start";
    EXPECT_TRUE(hold.Holding());
    EXPECT_EQ(hold.End(1750), std::optional<std::uint64_t>(750));
    EXPECT_FALSE(hold.Holding());
    EXPECT_FALSE(hold.Due()) << "an ended hold is not due";
    EXPECT_EQ(hold.End(2000), std::nullopt) << "ended once";
}

}  // namespace
