// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A program run as a child process that the test talks to while it runs: its standard input
// is a pipe the test writes, its standard output and error are read as they come. Every
// wait has a deadline, so a child that never says the awaited thing fails the test instead
// of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// Generous: sanitizer builds run the tools several times slower.
inline constexpr std::chrono::milliseconds kDeadline{30000};

class ChildProcess {
  public:
    // env: variables to set for the child; an empty value removes the variable.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Write(const std::string& text);
    void CloseStdin();
    void Signal(int signal);

    // Waits until a complete line of standard output matches; true when one did.
    bool WaitForLine(const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout = kDeadline);
    bool WaitForLine(const std::string& exact) {
        return WaitForLine([&](const std::string& l) { return l == exact; });
    }
    // Waits until standard error contains the text.
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = kDeadline);
    // Waits for the child to end and reads what it still wrote; its exit code, 128 + signal,
    // or nothing when it did not end in time (it is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout = kDeadline);

    const std::vector<std::string>& Lines() const { return lines_; }
    // Everything the child wrote on standard output so far, as it came.
    const std::string& Stdout() const { return stdout_text_; }
    const std::string& Stderr() const { return stderr_; }

  private:
    // Reads whatever comes within the time left; false once both pipes are closed.
    bool ReadSome(std::chrono::steady_clock::time_point deadline);
    void Consume(int which, const char* data, std::size_t size);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderrFd_ = -1;
    std::string stdout_text_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string stderr_;
    std::optional<int> exit_;
};

}  // namespace TestSupport
