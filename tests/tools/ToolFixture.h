// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The fixture of the end-to-end tests: a private device root, the real tools as child
// processes, and readers for what the host printed and logged.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dormivo/Types.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace ToolTest {

using TestSupport::ChildProcess;
using TestSupport::kDeadline;

// The exe title of dormivo-host: "dormiv" and the low byte of its code-unit sum.
inline constexpr char kHostLog[] = "Tellixer/dormivEB.log";

// "message 0x0D2A wparam=0x........ lparam=0x00000000"
std::string MessageLine(DWORD flags);
// The lines that start with prefix, in order.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix);
std::size_t Occurrences(const std::string& text, const std::string& part);

class ToolsTest : public ::testing::Test {
  protected:
    // Copies a sample decoder variant where the library looks for "nembo_mp4_decoder.dll".
    void InstallDecoder(const std::string& variant = "nembo_mp4_decoder.dll");
    // SOFTWARE\ZNK\Tellixer with its Zone key and OutputType 3, as a user would set it.
    void EnableFileOutput();
    // dormivo-reg with these arguments; the test fails unless it succeeds.
    void Reg(const std::vector<std::string>& args);
    TestSupport::ProcessResult Power(pid_t pid, const std::vector<std::string>& args);
    // dormivo-host with these arguments; unless --commands is among them, waits for its
    // "ready" line.
    std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& args);
    // Sends the signal and waits; the test fails unless the host stops with exit code 0.
    void StopHost(ChildProcess& host, int signal);
    // The host's log file as text (UTF-8), without its byte-order mark.
    std::string LogText();

    TestSupport::TempDeviceRoot root_;
};

}  // namespace ToolTest
