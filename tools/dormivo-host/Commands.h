// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// --commands: standard input drives the host, one command a line. A reader thread takes the
// lines and wakes the main thread, which runs them: every library call stays on one thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dormivo/Ownership.h"
#include "dormivo/Types.h"
#include "dormivo/Window.h"
#include "tools/common/Session.h"

namespace Host {

// Posted to the main thread when command lines are waiting.
inline constexpr UINT WM_HOST_COMMANDS = WM_APP + 1;

class CommandReader {
  public:
    CommandReader() = default;
    ~CommandReader() { Stop(); }
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    bool Start(int fd, DWORD mainThreadId);
    void Stop();
    // The lines read so far; the end of input arrives as "quit".
    std::deque<std::string> Take();

  private:
    void Run(int fd, DWORD mainThreadId);
    void Push(std::string line, DWORD mainThreadId);

    Platform::UniqueFd stopFd_;
    std::thread thread_;
    std::mutex lock_;
    std::deque<std::string> lines_;
};

// Runs one command line. Returns false for quit.
bool RunCommand(Session& session, const std::string& line);

}  // namespace Host
