// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The handle table's values: what a handle is as a number, on every target.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"

namespace {

std::uintptr_t ValueOf(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// A thread that ends at once with its code: the handle's object tells which one it is.
HANDLE EndedThread(DWORD code) {
    HANDLE h = CreateThread(
        nullptr, 0, [](void* p) -> DWORD { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); },
        reinterpret_cast<void*>(std::uintptr_t{code}), 0, nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    return h;
}

// Handle values are 32-bit words on every target, as on the device (a 64-bit host included):
// multiples of 4 from 0x1000 up to the last positive 32-bit value, then from the first again,
// past the values still open. No value is 0 or INVALID_HANDLE_VALUE, none is a predefined
// registry key (0x8000000x), and none ever names two objects.
TEST(HandlesTest, ValuesStayInA32BitWordAndNeverNameTwoObjects) {
    PlatformTest::Reset();
    const std::size_t before = PlatformTest::OpenHandleCount();
    struct Opened {
        HANDLE Handle;
        DWORD Code;
    };
    std::vector<Opened> opened;
    const auto open = [&](DWORD code) {
        opened.push_back({EndedThread(code), code});
        return ValueOf(opened.back().Handle);
    };
    const std::uintptr_t first = open(1);
    PlatformTest::SetNextHandleValue(0x7FFFFFF8u);
    EXPECT_EQ(open(2), 0x7FFFFFF8u);
    EXPECT_EQ(open(3), 0x7FFFFFFCu) << "the last value";
    const std::uintptr_t wrapped = open(4);
    EXPECT_LT(wrapped, 0x7FFFFFF8u) << "after the last value the first ones come again";
    PlatformTest::SetNextHandleValue(static_cast<DWORD>(first));
    EXPECT_NE(open(5), first) << "a value still open is passed over";

    std::set<std::uintptr_t> values;
    for (const Opened& o : opened) {
        SCOPED_TRACE(o.Code);
        const std::uintptr_t v = ValueOf(o.Handle);
        EXPECT_GE(v, 0x1000u);
        EXPECT_LE(v, 0x7FFFFFFCu);
        EXPECT_EQ(v % 4, 0u);
        EXPECT_TRUE(values.insert(v).second) << "value 0x" << std::hex << v << " given twice";
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(o.Handle, &code));
        EXPECT_EQ(code, o.Code) << "the handle names its own thread";
    }
    for (const Opened& o : opened) EXPECT_TRUE(CloseHandle(o.Handle));
    EXPECT_EQ(PlatformTest::OpenHandleCount(), before);
    PlatformTest::Reset();
}

}  // namespace
