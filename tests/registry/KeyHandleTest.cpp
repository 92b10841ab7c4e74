// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry key handles as numbers: what a key handle's value is, on every target.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "Platform/TestControl.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::size_t kMaxOpenKeys = 4095;

std::uintptr_t ValueOf(HKEY h) { return reinterpret_cast<std::uintptr_t>(h); }

HKEY Open(LONG* result = nullptr) {
    HKEY h = nullptr;
    const LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &h);
    if (result != nullptr) *result = r;
    return h;
}

LONG QueryHeadSet(HKEY h) {
    DWORD value = 0, size = sizeof value;
    return RegQueryValueExW(h, u"HeadSet", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
}

class KeyHandles : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }
    TestSupport::TempDeviceRoot root_;
};

// A key handle is a 32-bit word on every target, as on the device (a 64-bit host included):
// its low four bits are 0x3, which no general handle (a multiple of 4) and no predefined key
// has. A closed handle names nothing, also once its slot holds a later key.
TEST_F(KeyHandles, AreThirtyTwoBitWordsAndAClosedOneNamesNothing) {
    const HKEY first = Open();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(QueryHeadSet(first), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    std::set<std::uintptr_t> seen{ValueOf(first)};
    // The same slot again and again: a new value each time, and the first one stays closed.
    for (int round = 0; round < 2000; ++round) {
        const HKEY h = Open();
        ASSERT_NE(h, nullptr);
        const std::uintptr_t v = ValueOf(h);
        ASSERT_LE(v, std::uintptr_t{0xFFFFFFFFu}) << "round " << round;
        ASSERT_EQ(v & 0xF, 0x3u);
        ASSERT_TRUE(seen.insert(v).second) << "value 0x" << std::hex << v << " given twice";
        ASSERT_EQ(QueryHeadSet(h), ERROR_SUCCESS);
        ASSERT_EQ(QueryHeadSet(first), ERROR_INVALID_HANDLE) << "round " << round;
        ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
}

// At most 4095 keys are open at once (the slot number's room in the word); the next open
// fails with ERROR_NOT_ENOUGH_MEMORY and changes nothing, and a close makes room again.
TEST_F(KeyHandles, AtMostTheSlotsOfAWordAreOpenAtOnce) {
    const std::size_t before = PlatformTest::OpenHandleCount();
    std::vector<HKEY> open;
    for (std::size_t i = 0; i < kMaxOpenKeys; ++i) {
        LONG r = 0;
        const HKEY h = Open(&r);
        ASSERT_EQ(r, ERROR_SUCCESS) << "key " << i;
        ASSERT_LE(ValueOf(h), std::uintptr_t{0xFFFFFFFFu});
        open.push_back(h);
    }
    LONG r = 0;
    HKEY none = Open(&r);
    EXPECT_EQ(r, static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(none, nullptr);
    for (const HKEY h : {open.front(), open.back()}) EXPECT_EQ(QueryHeadSet(h), ERROR_SUCCESS);

    ASSERT_EQ(RegCloseKey(open.back()), ERROR_SUCCESS);
    open.pop_back();
    const HKEY again = Open(&r);
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(QueryHeadSet(again), ERROR_SUCCESS);
    open.push_back(again);
    for (const HKEY h : open) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    EXPECT_EQ(PlatformTest::OpenHandleCount(), before);
}

}  // namespace
