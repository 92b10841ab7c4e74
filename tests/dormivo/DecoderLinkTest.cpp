// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The decoder module link: the outcomes of linking at InitDormivo, the keep-alive call once
// per sleep cycle, and the release in the stop sequence.
#include "tests/dormivo/MonitorFixture.h"

namespace DormivoTest {
namespace {

const std::string kFound = "[Dormivo] Found KeepUnattendedModeMoreTime(),free nembo_mp4_decoder.dll \r\n";
const std::string kLoadOk = "[Dormivo] Load nembo_mp4_decoder.dll ok \r\n";
const std::string kNoEntry = "[Dormivo] Not found KeepUnattendedModeMoreTime() in nembo_mp4_decoder.dll! \r\n";
const std::string kFreeOk = "[Dormivo] Free nembo_mp4_decoder.dll ok \r\n";
const std::string kLinkFailed = "[Dormivo] qLoadNEMBO is fail.\n";
const Lines kReleased = {"[Dormivo] Start to free nembo_mp4_decoder.dll \r\n", kFreeOk};
const Lines kKeepAlive = {"[Dormivo] g_pfnKeepUnattendedModeMoreTime \r\n", "[nembo] KeepUnattendedModeMoreTime"};

unsigned KeepAliveCalls() { return PlatformTest::EventCount("KeepUnattendedModeMoreTime"); }

struct LinkCase {
    const char* Name;
    Decoder Module;
    const char* FailingCall;  // or null
    unsigned FailingNth;
    Lines InitLines;  // before the thread's start lines
    bool EntryHeld;   // the keep-alive runs on unattended
    bool ModuleHeld;  // the stop releases a module
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.Name; }

class LinkTest : public MonitorTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, InitLinksTheModuleAndTheStopReleasesIt) {
    const LinkCase& c = GetParam();
    InstallDecoder(c.Module);
    Load();
    CreatePluginWindow();
    if (c.FailingCall != nullptr) {
        PlatformTest::FailCall(c.FailingCall, ERROR_GEN_FAILURE, PlatformTest::FaultMode::Nth, c.FailingNth);
    }
    std::size_t mark = Mark();
    Init(Record(0));
    EXPECT_EQ(Since(mark), c.InitLines + kStarted);
    PlatformTest::ClearFaults();

    mark = Mark();
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(Since(mark), kUnattendedPause + (c.EntryHeld ? kKeepAlive : Lines{}) + kFence);
    EXPECT_EQ(KeepAliveCalls(), c.EntryHeld ? 1u : 0u);

    mark = Mark();
    DeInit();
    EXPECT_EQ(WithWaitLineSecond(Since(mark)), kStopNormal + (c.ModuleHeld ? kReleased : Lines{}));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LinkTest,
    ::testing::Values(
        LinkCase{"LoadFails", Decoder::None, nullptr, 0, NoDecoderLines(), false, false},
        LinkCase{"NoEntryReleased", Decoder::WithoutEntry, nullptr, 0, {kNoEntry, kFreeOk, kLinkFailed}, false, false},
        LinkCase{"NoEntryReleaseFails",
                 Decoder::WithoutEntry,
                 "FreeLibrary",
                 1,
                 {kNoEntry, "[Dormivo] Free nembo_mp4_decoder.dll fail 1 \r\n", kLinkFailed},
                 false,
                 false},
        LinkCase{"EntryReleaseFails",
                 Decoder::WithEntry,
                 "FreeLibrary",
                 1,
                 {kFound, "[Dormivo] Free nembo_mp4_decoder.dll fail 2 \r\n", kLinkFailed},
                 false,
                 true},
        LinkCase{"EntrySecondLoadFails", Decoder::WithEntry, "LoadLibraryW", 2, {kFound, kLinkFailed}, false, false},
        LinkCase{"EntryLinked", Decoder::WithEntry, nullptr, 0, {kFound, kLoadOk}, true, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A module already held makes the link report failure at once, and changes nothing.
TEST_F(MonitorTest, LinkWhileHeldFailsAtOnceAndKeepsTheModule) {
    StartHost(Decoder::WithEntry);
    const std::size_t mark = Mark();
    Init(Record(0));
    EXPECT_EQ(Since(mark), (Lines{kLinkFailed, "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"}));
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(KeepAliveCalls(), 1u);
}

// The road of one sleep cycle, from real broadcasts, with the module linked.
TEST_F(MonitorTest, OneSleepCycle) {
    StartHost(Decoder::WithEntry);
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_IDLE);
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_RESUME);
    Fence();
    EXPECT_EQ(Since(mark), kIdle + kUnattendedPause + kKeepAlive + kUnattendedAgain + kResume + kFence);
    EXPECT_EQ(TakeWindowMessages(), (std::vector<WPARAM>{POWER_STATE_IDLE, POWER_STATE_UNATTENDED,
                                                         POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_ON}));
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE}));
    EXPECT_EQ(KeepAliveCalls(), 1u);
}

// Once per sleep cycle, and never once the module has been released.
TEST_F(MonitorTest, KeepAliveOncePerCycleAndNeverAfterRelease) {
    StartHost(Decoder::WithEntry);
    for (DWORD flags : {POWER_STATE_UNATTENDED, POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_UNATTENDED,
                        POWER_STATE_UNATTENDED})
        Broadcast(flags);
    Fence();
    EXPECT_EQ(KeepAliveCalls(), 2u);
    DeInit();

    RemoveDecoder();
    Init(Record(0));
    Broadcast(POWER_STATE_RESUME);
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    EXPECT_EQ(KeepAliveCalls(), 2u);
    EXPECT_EQ(host_.Taken(),
              (std::vector<DWORD>{PAUSE_STATE, UNTOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE, PAUSE_STATE}));
}

// The module is linked afresh by each InitDormivo after a stop, with the same lines.
TEST_F(MonitorTest, InitDeInitInitLinksTheModuleAgain) {
    StartHost(Decoder::WithEntry);
    DeInit();
    const std::size_t mark = Mark();
    Init(Record(0));
    EXPECT_EQ(Since(mark), (Lines{kFound, kLoadOk}) + kStarted);
}

}  // namespace
}  // namespace DormivoTest
