// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The power manager: registrations, the broadcast record, full queues, stop and reset.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr DWORD kMax = 216;

class PowerTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }

    // A read end of a fresh named queue.
    HANDLE Reader(DWORD maxMessages = 3) {
        static std::atomic<int> sequence{0};
        const std::u16string name =
            TestSupport::Widen("power." + std::to_string(::getpid()) + "." + std::to_string(sequence++));
        MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), 0, maxMessages, kMax, TRUE};
        HANDLE h = CreateMsgQueue(name.c_str(), &o);
        EXPECT_NE(h, nullptr);
        return h;
    }

    struct Record {
        bool Ok = false;
        DWORD Bytes = 0;
        DWORD Flags = 0;
        BYTE Data[3 * kMax] = {};
        const POWER_BROADCAST& Broadcast() const { return *reinterpret_cast<const POWER_BROADCAST*>(Data); }
    };
    static Record Take(HANDLE queue) {
        Record r;
        r.Ok = ReadMsgQueue(queue, r.Data, sizeof r.Data, &r.Bytes, 0, &r.Flags) != FALSE;
        return r;
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(PowerTest, ABroadcastReachesEveryQueueThatAskedForTransitions) {
    HANDLE transitions = Reader();
    HANDLE all = Reader();
    HANDLE resumeOnly = Reader();
    HANDLE n1 = RequestPowerNotifications(transitions, PBT_TRANSITION);
    HANDLE n2 = RequestPowerNotifications(all, POWER_NOTIFY_ALL);
    HANDLE n3 = RequestPowerNotifications(resumeOnly, PBT_RESUME);
    ASSERT_TRUE(n1 && n2 && n3);

    // Whatever the state, the record is a transition with its flags and a terminated name of
    // Length bytes, and never shorter than the record type.
    const DWORD flagsCases[] = {POWER_STATE_IDLE, POWER_STATE_RESET, 0x12010000u, 0x00110000u, 0u};
    for (const DWORD flags : flagsCases) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(BroadcastPowerTransition(flags), 2u);
        for (HANDLE q : {transitions, all}) {
            const Record r = Take(q);
            ASSERT_TRUE(r.Ok);
            EXPECT_EQ(r.Broadcast().Message, PBT_TRANSITION);
            EXPECT_EQ(r.Broadcast().Flags, flags);
            const DWORD length = r.Broadcast().Length;
            EXPECT_EQ(length % 2, 0u);
            EXPECT_GE(r.Bytes, sizeof(POWER_BROADCAST));
            EXPECT_EQ(r.Bytes, std::max<DWORD>(sizeof(POWER_BROADCAST), 12 + length + 2));
            const WCHAR* name = r.Broadcast().SystemPowerState;
            for (DWORD i = 0; i < length / 2; ++i) EXPECT_NE(name[i], 0);
            EXPECT_EQ(name[length / 2], 0);
            EXPECT_EQ(length == 0, flags == 0) << "a state has a name; no state has none";
        }
        EXPECT_FALSE(Take(resumeOnly).Ok);
    }
    for (HANDLE n : {n1, n2, n3}) EXPECT_TRUE(StopPowerNotifications(n));
    for (HANDLE q : {transitions, all, resumeOnly}) EXPECT_TRUE(CloseMsgQueue(q));
}

TEST_F(PowerTest, AFullQueueLosesTheRecordAndTheOthersStillGetIt) {
    HANDLE small = Reader(1);
    HANDLE roomy = Reader(3);
    HANDLE n1 = RequestPowerNotifications(small, PBT_TRANSITION);
    HANDLE n2 = RequestPowerNotifications(roomy, PBT_TRANSITION);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 2u);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_UNATTENDED), 1u);
    Record r = Take(small);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Broadcast().Flags, POWER_STATE_IDLE);
    EXPECT_FALSE(Take(small).Ok);
    EXPECT_EQ(Take(roomy).Broadcast().Flags, POWER_STATE_IDLE);
    EXPECT_EQ(Take(roomy).Broadcast().Flags, POWER_STATE_UNATTENDED);
    for (HANDLE n : {n1, n2}) EXPECT_TRUE(StopPowerNotifications(n));
    for (HANDLE q : {small, roomy}) EXPECT_TRUE(CloseMsgQueue(q));
}

TEST_F(PowerTest, QueuesWithoutANameCanBeRegistered) {
    MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), 0, 3, kMax, TRUE};
    HANDLE q = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(q, nullptr);
    HANDLE n = RequestPowerNotifications(q, PBT_TRANSITION);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_SUSPEND), 1u);
    EXPECT_EQ(Take(q).Broadcast().Flags, POWER_STATE_SUSPEND);
    EXPECT_TRUE(StopPowerNotifications(n));
    EXPECT_TRUE(CloseMsgQueue(q));
}

TEST_F(PowerTest, StoppedRegistrationsGetNothing) {
    HANDLE q = Reader();
    HANDLE n = RequestPowerNotifications(q, PBT_TRANSITION);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(StopPowerNotifications(n));
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);
    EXPECT_FALSE(Take(q).Ok);
    SetLastError(0);
    EXPECT_FALSE(StopPowerNotifications(n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseMsgQueue(q));
}

// The registration holds the queue: closing the queue's handle first is safe, and the
// broadcast still has a queue to write into until the registration is stopped.
TEST_F(PowerTest, ARegistrationOutlivesTheQueueHandle) {
    HANDLE q = Reader();
    HANDLE n = RequestPowerNotifications(q, PBT_TRANSITION);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(CloseMsgQueue(q));
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 1u);
    EXPECT_TRUE(StopPowerNotifications(n));
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);
}

TEST_F(PowerTest, RefusesWhatIsNotAQueueAndInjectedFaults) {
    HANDLE q = Reader();
    const HANDLE notQueues[] = {nullptr, reinterpret_cast<HANDLE>(0x5555)};
    for (HANDLE h : notQueues) {
        SetLastError(0);
        EXPECT_EQ(RequestPowerNotifications(h, PBT_TRANSITION), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    HANDLE n = RequestPowerNotifications(q, PBT_TRANSITION);
    ASSERT_NE(n, nullptr);
    SetLastError(0);
    EXPECT_EQ(RequestPowerNotifications(n, PBT_TRANSITION), nullptr) << "a notification handle is no queue";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(StopPowerNotifications(q)) << "a queue handle is no notification";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const std::size_t handles = PlatformTest::OpenHandleCount();
    PlatformTest::FailCall("RequestPowerNotifications", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RequestPowerNotifications(q, PBT_TRANSITION), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handles);
    PlatformTest::FailCall("BroadcastPowerTransition", ERROR_GEN_FAILURE);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(Take(q).Ok) << "a failed broadcast wrote nothing";
    PlatformTest::FailCall("StopPowerNotifications", ERROR_GEN_FAILURE);
    EXPECT_FALSE(StopPowerNotifications(n));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 1u) << "the failed stop kept the registration";
    EXPECT_TRUE(StopPowerNotifications(n));
    EXPECT_TRUE(CloseMsgQueue(q));
}

TEST_F(PowerTest, ResetDropsEveryRegistration) {
    HANDLE q = Reader();
    const std::size_t before = PlatformTest::OpenHandleCount();
    HANDLE n = RequestPowerNotifications(q, PBT_TRANSITION);
    ASSERT_NE(n, nullptr);
    PlatformTest::Reset();
    EXPECT_EQ(PlatformTest::OpenHandleCount(), before);
    EXPECT_EQ(BroadcastPowerTransition(POWER_STATE_IDLE), 0u);
    EXPECT_FALSE(StopPowerNotifications(n));
    EXPECT_TRUE(CloseMsgQueue(q));
}

}  // namespace
