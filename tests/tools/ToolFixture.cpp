// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tests/tools/ToolFixture.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>

namespace ToolTest {

std::string MessageLine(DWORD flags) {
    char line[64];
    std::snprintf(line, sizeof line, "message 0x0D2A wparam=0x%08X lparam=0x00000000", flags);
    return line;
}

std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

void ToolsTest::InstallDecoder(const std::string& variant) {
    std::filesystem::create_directories(root_.HostPath("Windows"));
    std::filesystem::copy_file(TestSupport::BinPath(variant), root_.HostPath("Windows/nembo_mp4_decoder.dll"),
                               std::filesystem::copy_options::overwrite_existing);
}

void ToolsTest::EnableFileOutput() {
    Reg({"add", "HKLM\\SOFTWARE\\ZNK\\Tellixer\\Zone"});
    Reg({"add", "HKLM\\SOFTWARE\\ZNK\\Tellixer", "-v", "OutputType", "-t", "REG_DWORD", "-d", "3"});
}

void ToolsTest::Reg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TestSupport::BinPath("dormivo-reg")};
    argv.insert(argv.end(), args.begin(), args.end());
    const TestSupport::ProcessResult r = TestSupport::RunProcess(argv);
    ASSERT_EQ(r.ExitCode, 0) << "dormivo-reg failed: " << r.Stderr;
}

TestSupport::ProcessResult ToolsTest::Power(pid_t pid, const std::vector<std::string>& args) {
    std::vector<std::string> argv{TestSupport::BinPath("dormivo-power"), "--pid", std::to_string(pid)};
    argv.insert(argv.end(), args.begin(), args.end());
    return TestSupport::RunProcess(argv);
}

std::unique_ptr<ChildProcess> ToolsTest::StartHost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TestSupport::BinPath("dormivo-host")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto host = std::make_unique<ChildProcess>(argv);
    bool commands = false;
    for (const auto& a : args) commands |= a == "--commands";
    if (!commands) {
        EXPECT_TRUE(host->WaitForLine([](const std::string& l) { return l.rfind("ready pid=", 0) == 0; }))
            << "no ready line; stderr:\n"
            << host->Stderr();
    }
    return host;
}

void ToolsTest::StopHost(ChildProcess& host, int signal) {
    host.Signal(signal);
    const std::optional<int> code = host.Wait();
    ASSERT_TRUE(code.has_value()) << "the host did not stop; stderr:\n" << host.Stderr();
    EXPECT_EQ(*code, 0) << host.Stderr();
}

std::string ToolsTest::LogText() {
    const std::string bytes = TestSupport::ReadFileBytes(root_.HostPath(kHostLog));
    if (bytes.size() < 2) return {};
    return TestSupport::Narrow(TestSupport::DecodeUtf16Le(bytes.substr(2)));
}

}  // namespace ToolTest
