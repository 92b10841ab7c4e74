// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The table of fault points: each call answers to its own name, and a name no call has is
// refused instead of arming nothing.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "Platform/FaultPoints.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

class FaultPoints : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }
};

TEST_F(FaultPoints, EveryNameIsOneCallsAndFindsItsPoint) {
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < Platform::kFaultPointCount; ++i) {
        const std::string_view name = Platform::kFaultPointNames[i];
        EXPECT_TRUE(seen.insert(name).second) << name;
        const auto point = Platform::FaultPointNamed(name);
        ASSERT_TRUE(point.has_value()) << name;
        EXPECT_EQ(static_cast<std::size_t>(*point), i) << name;
    }
    EXPECT_FALSE(Platform::FaultPointNamed("RegBeginWriteBatchForNewKeys").has_value());
    EXPECT_FALSE(Platform::FaultPointNamed("createmsgqueue").has_value());
}

TEST_F(FaultPoints, ANameNoCallHasIsRefusedByEveryControl) {
    const std::function<void(const char*)> controls[] = {
        [](const char* n) { PlatformTest::FailCall(n, ERROR_GEN_FAILURE); },
        [](const char* n) { PlatformTest::ClearFault(n); },
        [](const char* n) { PlatformTest::HoldCall(n); },
        [](const char* n) { PlatformTest::WaitUntilHeld(n, 0); },
        [](const char* n) { PlatformTest::ReleaseCall(n); },
        [](const char* n) { PlatformTest::CallCount(n); },
    };
    for (const auto& control : controls) {
        EXPECT_THROW(control("CreateMsgQueueW"), std::invalid_argument);
        EXPECT_THROW(control(""), std::invalid_argument);
        EXPECT_THROW(control(nullptr), std::invalid_argument);
    }
}

// The two ways into a write batch are two points: a fault of one leaves the other alone.
TEST_F(FaultPoints, EachWriteBatchEntryAnswersToItsOwnName) {
    TestSupport::TempDeviceRoot root;
    struct Case {
        const char* Failing;
        LONG Plain;   // RegBeginWriteBatch
        LONG NewKey;  // RegBeginWriteBatchForNewKey on a key that is not there
    };
    const Case cases[] = {
        {"RegBeginWriteBatch", ERROR_CANTWRITE, ERROR_SUCCESS},
        {"RegBeginWriteBatchForNewKey", ERROR_SUCCESS, ERROR_CANTWRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Failing);
        PlatformTest::FailCall(c.Failing, ERROR_CANTWRITE, PlatformTest::FaultMode::Always);
        const LONG plain = RegBeginWriteBatch();
        if (plain == ERROR_SUCCESS) RegEndWriteBatch(FALSE);
        const LONG newKey = RegBeginWriteBatchForNewKey(HKEY_LOCAL_MACHINE, u"Software\\NotYetThere");
        if (newKey == ERROR_SUCCESS) RegEndWriteBatch(FALSE);
        EXPECT_EQ(plain, c.Plain);
        EXPECT_EQ(newKey, c.NewKey);
        PlatformTest::ClearFaults();
    }
}

}  // namespace
