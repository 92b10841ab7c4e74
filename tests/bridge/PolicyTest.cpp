// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The policy table: which transitions each sequence of session signals broadcasts.
#include <gtest/gtest.h>

#include "dormivo/Power.h"
#include "tools/dormivo-bridge/Policy.h"

namespace {

using Bridge::Policy;
using Bridge::PolicyTable;
using Bridge::Signal;
using Steps = std::vector<std::pair<Signal, std::vector<DWORD>>>;

constexpr DWORD kIdle = POWER_STATE_IDLE;
constexpr DWORD kUnattended = POWER_STATE_UNATTENDED;
constexpr DWORD kSuspend = POWER_STATE_SUSPEND;
constexpr DWORD kResume = POWER_STATE_RESUME;

struct Case {
    const char* Name;
    Steps Sequence;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class PolicySequences : public ::testing::TestWithParam<Case> {};

TEST_P(PolicySequences, BroadcastsTheTransitionsOfTheTable) {
    Policy policy;
    int step = 0;
    for (const auto& [signal, expected] : GetParam().Sequence) {
        EXPECT_EQ(policy.OnSignal(signal), expected) << "step " << step << ": " << Bridge::SignalName(signal);
        ++step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, PolicySequences,
    ::testing::Values(
        Case{"LockThenUnlock", {{Signal::Lock, {kUnattended}}, {Signal::Unlock, {kResume}}}},
        Case{"LockSeenTwiceCountsOnce",
             {{Signal::Lock, {kUnattended}}, {Signal::Lock, {}}, {Signal::Unlock, {kResume}}, {Signal::Unlock, {}}}},
        Case{"SleepIsUnattendedThenSuspend", {{Signal::Sleep, {kUnattended, kSuspend}}, {Signal::Wake, {kResume}}}},
        Case{"IdleThenUnidle", {{Signal::Idle, {kIdle}}, {Signal::Unidle, {kResume}}}},
        Case{"ResumeOncePerCycle",
             {{Signal::Idle, {kIdle}},
              {Signal::Lock, {kUnattended}},
              {Signal::Unlock, {kResume}},
              {Signal::Unidle, {}}}},
        Case{"UnlockWithoutLockSendsNothing", {{Signal::Unlock, {}}, {Signal::Wake, {}}}},
        Case{"ScreenSaverAfterLockIsASecondUnattended",
             {{Signal::Lock, {kUnattended}},
              {Signal::ScreenSaverOn, {kUnattended}},
              {Signal::ScreenSaverOff, {kResume}},
              {Signal::Unlock, {}}}},
        Case{"ANewCycleAfterResume",
             {{Signal::Lock, {kUnattended}},
              {Signal::Unlock, {kResume}},
              {Signal::Lock, {kUnattended}},
              {Signal::Unlock, {kResume}}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Policy, AConditionFoundAtStartBroadcastsNothingAndIsNotSeenAgain) {
    Policy policy;
    policy.Assume(Signal::Lock);
    EXPECT_EQ(policy.OnSignal(Signal::Lock), std::vector<DWORD>{});
    // No transition opened a cycle: the unlock has nothing to resume.
    EXPECT_EQ(policy.OnSignal(Signal::Unlock), std::vector<DWORD>{});
}

TEST(Policy, AnOverriddenRowIsUsed) {
    PolicyTable table = PolicyTable::Defaults();
    table[Signal::Lock] = {};
    table[Signal::Idle] = {kUnattended};
    Policy policy(table);
    EXPECT_EQ(policy.OnSignal(Signal::Lock), std::vector<DWORD>{});
    EXPECT_EQ(policy.OnSignal(Signal::Idle), std::vector<DWORD>{kUnattended});
    EXPECT_EQ(policy.OnSignal(Signal::Unidle), std::vector<DWORD>{kResume});
}

TEST(Policy, TransitionListsParse) {
    const std::vector<std::pair<const char*, std::optional<std::vector<DWORD>>>> cases = {
        {"unattended suspend", std::vector<DWORD>{kUnattended, kSuspend}},
        {"unattended, suspend", std::vector<DWORD>{kUnattended, kSuspend}},
        {"RESUME", std::vector<DWORD>{kResume}},
        {"0x00100000", std::vector<DWORD>{kIdle}},
        {"none", std::vector<DWORD>{}},
        {"", std::nullopt},
        {"none idle", std::nullopt},
        {"sometimes", std::nullopt},
        {"0x100000000", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Bridge::ParseTransitions(text), expected) << text;
}

}  // namespace
