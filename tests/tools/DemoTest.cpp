// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-host --demo, the main job, as a user runs it.
#include <filesystem>

#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

class Demo : public ToolsTest {
  protected:
    ChildProcess& Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        std::vector<std::string> argv{TestSupport::BinPath("dormivo-host"), "--demo"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The demo's own root is made below TMPDIR: inside the test's root, removed with it.
        std::map<std::string, std::string> all = env;
        if (all.count("TMPDIR") == 0) {
            all["TMPDIR"] = root_.HostPath("tmp");
            std::filesystem::create_directories(all["TMPDIR"]);
        }
        demo_ = std::make_unique<ChildProcess>(argv, all);
        code_ = demo_->Wait(std::chrono::milliseconds(120000));
        return *demo_;
    }
    std::string Stdout() const {
        std::string all;
        for (const auto& l : demo_->Lines()) all += l + "\n";
        return all;
    }

    std::unique_ptr<ChildProcess> demo_;
    std::optional<int> code_;
};

// The demo writes the registry; the device root DORMIVO_ROOT names is the user's, and is
// left as it was.
TEST_F(Demo, PlaysBothCyclesOnARootOfItsOwnAndLeavesTheGivenOneAlone) {
    Reg({"add", "HKLM\\System\\State\\Hardware", "-v", "HeadSet", "-t", "REG_DWORD", "-d", "1"});
    Reg({"add", "HKLM\\System\\State\\Hardware", "-v", "Bluetooth", "-t", "REG_DWORD", "-d", "1"});
    Reg({"add", "HKLM\\Software\\ZNK\\DirectShow", "-v", "EnableUnattendedNotPause", "-t", "REG_DWORD", "-d", "1"});
    Reg({"add", "HKLM\\SOFTWARE\\ZNK\\Tellixer", "-v", "OutputType", "-t", "REG_DWORD", "-d", "0"});
    const std::vector<std::string> exportAll{
        TestSupport::BinPath("dormivo-reg"), "export", "HKLM", "-", "--format", "utf8"};
    const std::string before = TestSupport::RunProcess(exportAll).Stdout;
    ASSERT_NE(before.find("\"EnableUnattendedNotPause\"=dword:00000001"), std::string::npos) << before;
    const std::string tmp = root_.HostPath("tmp");
    std::filesystem::create_directories(tmp);

    Run({}, {{"TMPDIR", tmp}});
    ASSERT_TRUE(code_.has_value());
    EXPECT_EQ(*code_, 0) << Stdout() << demo_->Stderr();
    const std::string out = Stdout();
    EXPECT_NE(out.find("Result: every step happened as promised"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_EQ(Occurrences(out, "callback 1 PAUSE_STATE"), 1u) << out;

    EXPECT_EQ(TestSupport::RunProcess(exportAll).Stdout, before);
    EXPECT_FALSE(TestSupport::FileExists(root_.HostPath(kHostLog)));
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(out.find("device root  " + made[0].string() + " (left in place"), std::string::npos) << out;
    EXPECT_NE(out.find("log file     " + (made[0] / kHostLog).string()), std::string::npos) << out;
    // The log file it names tells the two cycles.
    const std::string bytes = TestSupport::ReadFileBytes((made[0] / kHostLog).string());
    ASSERT_GE(bytes.size(), 2u);
    const std::string log = TestSupport::Narrow(TestSupport::DecodeUtf16Le(bytes.substr(2)));
    EXPECT_NE(log.find("CBasePowerStateMethod::HeadSet_DISCONNECTED"), std::string::npos);
    EXPECT_NE(log.find("CBasePowerStateMethod::HeadSet_CONNECTED"), std::string::npos);
}

TEST_F(Demo, MakesANewRootWhenNoneIsGivenAndLeavesIt) {
    const std::string tmp = root_.HostPath("tmp");
    std::filesystem::create_directories(tmp);
    Run({}, {{"DORMIVO_ROOT", ""}, {"TMPDIR", tmp}});
    ASSERT_TRUE(code_.has_value());
    EXPECT_EQ(*code_, 0) << Stdout() << demo_->Stderr();
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].filename().string().rfind("dormivo-demo.", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(made[0] / kHostLog));
    EXPECT_NE(Stdout().find("device root  " + made[0].string() + " (left in place"), std::string::npos) << Stdout();
}

TEST_F(Demo, SaysSoWhenAStepFails) {
    Run({"--library", "/nonexistent/libdormivo.so"}, {});
    ASSERT_TRUE(code_.has_value());
    EXPECT_EQ(*code_, 1);
    EXPECT_NE(Stdout().find("FAIL library /nonexistent/libdormivo.so loaded"), std::string::npos) << Stdout();
}

}  // namespace
}  // namespace ToolTest
