// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the dormivo-reg suites share: the program run with arguments, a run that must succeed
// quietly, and a device root of the test's own.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "tests/support/TestSupport.h"

class RegToolFixture : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }

    static TestSupport::ProcessResult Reg(const std::vector<std::string>& args) {
        std::vector<std::string> argv{TestSupport::BinPath("dormivo-reg")};
        argv.insert(argv.end(), args.begin(), args.end());
        return TestSupport::RunProcess(argv);
    }
    static void Ok(const std::vector<std::string>& args) {
        const TestSupport::ProcessResult r = Reg(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
        EXPECT_EQ(r.Stderr, "");
    }

    TestSupport::TempDeviceRoot root_;
};
