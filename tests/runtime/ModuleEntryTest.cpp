// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/TestControl.h"
#include "tests/support/TestSupport.h"

namespace {

const std::vector<std::string> kLoadTrace = {"build first", "build second", "attach 1 1"};
const std::vector<std::string> kUnloadTrace = {"detach", "destroy second", "exit routine", "destroy first"};

TEST(ModuleEntry, StaticsInTableOrderExitListReversedAndReloadIsFresh) {
    const std::string path = TestSupport::BinPath("libtest_order_module.so");
    PlatformTest::TakeTrace();
    for (int load = 0; load < 2; ++load) {
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        EXPECT_EQ(PlatformTest::TakeTrace(), kLoadTrace) << "load " << load;
        ASSERT_EQ(dlclose(module), 0);
        EXPECT_EQ(PlatformTest::TakeTrace(), kUnloadTrace) << "load " << load;
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "module still mapped";
    }
}

}  // namespace
