// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Allocations that report failure with null.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Memory.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"

namespace {

TEST(MemoryTest, AllocatesAndFailsOnlyWhenTold) {
    PlatformTest::Reset();
    void* block = PlatformAllocNothrow(4096);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 4096);  // the whole block is usable (the sanitizers check)
    PlatformFree(block);
    void* empty = PlatformAllocNothrow(0);
    EXPECT_NE(empty, nullptr);
    PlatformFree(empty);
    PlatformFree(nullptr);

    PlatformTest::FailCall("AllocNothrow", ERROR_NOT_ENOUGH_MEMORY, PlatformTest::FaultMode::Nth, 2);
    void* first = PlatformAllocNothrow(16);
    EXPECT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(PlatformAllocNothrow(16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    void* third = PlatformAllocNothrow(16);
    EXPECT_NE(third, nullptr);
    PlatformFree(first);
    PlatformFree(third);

    PlatformTest::Reset();
}

}  // namespace
