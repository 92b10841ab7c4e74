// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Nothing logs a secret. The system holds none, and this keeps it so: after a whole sleep
// cycle through the real library, neither the debugger output nor the log file holds the
// home folder or the value of any environment variable whose name suggests a secret (one
// such variable is planted, so the check always has something to look for).
#include <cctype>

#include "tests/dormivo/MonitorFixture.h"
#include "tests/security/SecurityFixture.h"

extern char** environ;

namespace SecurityTest {
namespace {

using DormivoTest::MonitorTest;

constexpr char kPlanted[] = "DORMIVO_TEST_SECRET_TOKEN";
constexpr char kPlantedValue[] = "s3cr3t-7f0c2a9e-not-for-logs";

// name=value of every variable whose name holds KEY, TOKEN, SECRET or PASSWORD (any case),
// and HOME; values too short to mean anything are left out.
std::vector<std::pair<std::string, std::string>> SecretLikeEnvironment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool secretLike = upper.find("KEY") != std::string::npos || upper.find("TOKEN") != std::string::npos ||
                                upper.find("SECRET") != std::string::npos ||
                                upper.find("PASSWORD") != std::string::npos;
        if ((secretLike || name == "HOME") && value.size() >= 4) out.emplace_back(name, value);
    }
    return out;
}

class NoSecretTest : public MonitorTest {};

TEST_F(NoSecretTest, SleepCycleOutputHoldsNoEnvironmentSecret) {
    ::setenv(kPlanted, kPlantedValue, 1);
    SetDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 3);
    SetDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DefaultZone", u"OutputEnable", 3);  // with thread ids
    StartHost(DormivoTest::Decoder::WithEntry);
    Broadcast(POWER_STATE_IDLE);
    Broadcast(POWER_STATE_UNATTENDED);
    Broadcast(POWER_STATE_RESUME);
    Fence();
    DeInit();
    library_.Unload();
    // The cycle really ran: toggle, pause, untoggle.
    EXPECT_EQ(host_.Taken(), (std::vector<DWORD>{TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE}));

    const std::string debug = capture_->Text();
    std::string file;
    for (const std::string& name : TreeOf(root_->HostPath("Tellixer"))) {
        file += TestSupport::Narrow(
            TestSupport::DecodeUtf16Le(TestSupport::ReadFileBytes(root_->HostPath("Tellixer/" + name))));
    }
    ASSERT_NE(file.find("POWER_STATE_UNATTENDED"), std::string::npos) << file;
    ASSERT_NE(debug.find("POWER_RESUME"), std::string::npos) << debug;

    const auto secrets = SecretLikeEnvironment();
    ASSERT_NE(
        std::find(secrets.begin(), secrets.end(), std::make_pair(std::string(kPlanted), std::string(kPlantedValue))),
        secrets.end());
    for (const auto& [name, value] : secrets) {
        EXPECT_EQ(debug.find(value), std::string::npos) << "$" << name << " in the debugger output";
        EXPECT_EQ(file.find(value), std::string::npos) << "$" << name << " in the log file";
    }
}

}  // namespace
}  // namespace SecurityTest
