// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tests/support/ChildProcess.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace TestSupport {

namespace {

// The ELF machine of a file, or 0 for anything else. Both classes keep it at the same offset.
unsigned ElfMachine(const std::string& path) {
    unsigned char head[EI_NIDENT + 4] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
    if (std::memcmp(head, ELFMAG, SELFMAG) != 0 || head[EI_DATA] != ELFDATA2LSB) return 0;
    return head[EI_NIDENT + 2] | (head[EI_NIDENT + 3] << 8u);
}

}  // namespace

std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv) {
    static const std::vector<std::string> emulator{DORMIVO_TEST_EMULATOR};
    if (emulator.empty() || argv.empty()) return argv;
    // Under the emulator /proc/self/exe is the emulated program, so this is the target's machine.
    static const unsigned ownMachine = ElfMachine("/proc/self/exe");
    if (ownMachine == 0 || ElfMachine(argv[0]) != ownMachine) return argv;
    std::vector<std::string> command = emulator;
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& [name, value] : env) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        // The test runner may block signals; the child starts with the default mask.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const std::vector<std::string> command = ProgramCommand(argv);
        std::vector<char*> args;
        for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderrFd_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    for (int fd : {stdin_, stdout_, stderrFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProcess::Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "writing to the child: " << std::strerror(errno);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

void ChildProcess::Consume(int which, const char* data, std::size_t size) {
    if (which == 1) {
        stderr_.append(data, size);
        return;
    }
    stdout_text_.append(data, size);
    partial_.append(data, size);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(partial_.substr(start, nl - start));
    }
    partial_.erase(0, start);
}

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    if (stdout_ < 0 && stderrFd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            Consume(i, buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? stdout_ : stderrFd_) = -1;
        }
    }
    return true;
}

bool ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (match(lines_[checked])) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return false;
    }
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderr_.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return false;
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exit_) return exit_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both pipes close when the child ends (or hands them on, which these children don't).
    while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {}
    if (stdout_ >= 0 || stderrFd_ >= 0) {
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    const bool timedOut = stdout_ >= 0 || stderrFd_ >= 0;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (timedOut) return std::nullopt;
    return exit_;
}

}  // namespace TestSupport
