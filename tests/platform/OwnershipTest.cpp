// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The owners of descriptors, keys and handles: what each closes, and when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "Platform/TestControl.h"
#include "dormivo/Ownership.h"

namespace {

// One kind of resource: how to open one, a probe that closes a raw value and says whether it
// was still open (so a value the owner closed fails the probe, one it left open passes), and
// the platform call that a fault can make fail.
struct FdKind {
    using Owner = Platform::UniqueFd;
    static int Open() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    static bool CloseRaw(int fd) { return ::close(fd) == 0; }
    static constexpr const char* kCloseCall = nullptr;
};

struct KeyKind {
    using Owner = Platform::UniqueKey;
    static HKEY Open() {
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\OwnershipTest", 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        return key;
    }
    static bool CloseRaw(HKEY key) { return RegCloseKey(key) == ERROR_SUCCESS; }
    static constexpr const char* kCloseCall = "RegCloseKey";
};

struct HandleKind {
    using Owner = Platform::UniqueHandle;
    static HANDLE Open() {
        HANDLE h = CreateThread(
            nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        return h;
    }
    static bool CloseRaw(HANDLE h) { return CloseHandle(h) != FALSE; }
    static constexpr const char* kCloseCall = nullptr;  // no fault point
};

struct MsgQueueKind {
    using Owner = Platform::UniqueMsgQueue;
    static HANDLE Open() {
        MSGQUEUEOPTIONS options{sizeof(MSGQUEUEOPTIONS), 0, 2, 16, TRUE};
        return CreateMsgQueue(nullptr, &options);
    }
    static bool CloseRaw(HANDLE h) { return CloseMsgQueue(h) != FALSE; }
    static constexpr const char* kCloseCall = "CloseMsgQueue";
};

template <typename Kind>
class OwnershipTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
};

using Kinds = ::testing::Types<FdKind, KeyKind, HandleKind, MsgQueueKind>;
TYPED_TEST_SUITE(OwnershipTest, Kinds);

TYPED_TEST(OwnershipTest, TheOwnerClosesOnceOnEveryWayOut) {
    using Owner = typename TypeParam::Owner;
    // The end of the scope closes.
    auto a = TypeParam::Open();
    {
        Owner owner(a);
        ASSERT_TRUE(owner);
    }
    EXPECT_FALSE(TypeParam::CloseRaw(a)) << "left open at the end of the scope";

    // Take hands the resource on: the owner leaves it open and holds none.
    auto b = TypeParam::Open();
    {
        Owner owner(b);
        EXPECT_EQ(owner.Take(), b);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(TypeParam::CloseRaw(b)) << "closed after Take";

    // A move carries the resource; an assignment closes what the target held.
    auto c = TypeParam::Open();
    auto d = TypeParam::Open();
    {
        Owner first(c);
        Owner second(d);
        second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), c);
        EXPECT_FALSE(TypeParam::CloseRaw(d)) << "the replaced resource stayed open";
        Owner third(std::move(second));
        EXPECT_EQ(third.Get(), c);
    }
    EXPECT_FALSE(TypeParam::CloseRaw(c)) << "the moved resource stayed open";

    // Put closes what is held and hands the slot to an opening call.
    auto e = TypeParam::Open();
    {
        Owner owner(e);
        *owner.Put() = TypeParam::Open();
        EXPECT_FALSE(TypeParam::CloseRaw(e)) << "Put left the old resource open";
    }
}

TYPED_TEST(OwnershipTest, CloseReportsAFailedCloseAndForgetsTheValue) {
    using Owner = typename TypeParam::Owner;
    Owner empty;
    EXPECT_TRUE(empty.Close()) << "nothing held is nothing to fail";

    Owner owner(TypeParam::Open());
    ASSERT_TRUE(owner);
    if (TypeParam::kCloseCall == nullptr) {
        // Without a fault point the close fails only on a value no longer open.
        ASSERT_TRUE(TypeParam::CloseRaw(owner.Get()));
    } else {
        PlatformTest::FailCall(TypeParam::kCloseCall, ERROR_INVALID_HANDLE);
    }
    const auto value = owner.Get();
    EXPECT_FALSE(owner.Close());
    EXPECT_FALSE(owner);
    if (TypeParam::kCloseCall != nullptr) {
        PlatformTest::ClearFaults();
        EXPECT_TRUE(TypeParam::CloseRaw(value)) << "the failed close was tried again";
    }
}

}  // namespace
