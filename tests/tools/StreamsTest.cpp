// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The programs at the edges of their process: standard streams that are closed or cannot
// be written, a host that has died, and the demo's own device root.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "Platform/Internal.h"
#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

// The program under a shell script: "$@" is the program and its arguments.
std::vector<std::string> UnderShell(const std::string& script, const std::string& program,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    for (const std::string& word : TestSupport::ProgramCommand({TestSupport::BinPath(program)})) argv.push_back(word);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string FdTarget(pid_t pid, int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "(none)";
}

// A monitor queue under a process id that no ledger names and nothing holds, as a host killed
// before it could remove it leaves one; removed again at the end of the test.
class LeftoverMonitorQueue {
  public:
    explicit LeftoverMonitorQueue(pid_t pid)
        : posix_(Platform::MsgQueuePosixName(
              TestSupport::Widen(TestSupport::MonitorQueueName(static_cast<unsigned>(pid))).c_str())) {
        mq_attr attr{};
        attr.mq_maxmsg = 3;
        attr.mq_msgsize = 4 + 216;
        queue_ = ::mq_open(posix_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
        EXPECT_NE(queue_, static_cast<mqd_t>(-1)) << std::strerror(errno);
    }
    ~LeftoverMonitorQueue() {
        if (queue_ != static_cast<mqd_t>(-1)) ::mq_close(queue_);
        ::mq_unlink(posix_.c_str());
    }
    LeftoverMonitorQueue(const LeftoverMonitorQueue&) = delete;
    LeftoverMonitorQueue& operator=(const LeftoverMonitorQueue&) = delete;

    // How many messages were written into it (-1 when it could not be made).
    long Messages() const {
        mq_attr attr{};
        return queue_ != static_cast<mqd_t>(-1) && ::mq_getattr(queue_, &attr) == 0 ? attr.mq_curmsgs : -1;
    }

  private:
    std::string posix_;
    mqd_t queue_ = static_cast<mqd_t>(-1);
};

// --- Standard output that cannot be written -------------------------------------------

struct OutputCase {
    const char* Name;
    const char* Program;
    std::vector<std::string> Args;
    const char* Redirect;
    const char* Says;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.Name; }

class UnwritableOutput : public ToolsTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(UnwritableOutput, IsAnErrorWithAMessage) {
    const OutputCase& c = GetParam();
    const bool host = std::string(c.Program) == "dormivo-host" && c.Args.empty();
    if (host) InstallDecoder();
    ChildProcess child(UnderShell(std::string("exec \"$@\" ") + c.Redirect, c.Program, c.Args));
    const std::optional<int> code = child.Wait();
    ASSERT_TRUE(code.has_value()) << "it did not end; stderr:\n" << child.Stderr();
    EXPECT_EQ(*code, 1) << child.Stderr();
    EXPECT_NE(child.Stderr().find(std::string(c.Program) + ": cannot write to standard output: " + c.Says),
              std::string::npos)
        << child.Stderr();
    if (host) {
        // Its "ready" line could not be written: it stopped the library as on SIGTERM.
        EXPECT_NE(child.Stderr().find("[WMP] DLL_PROCESS_DETACH: Power state monitor thread end..."), std::string::npos)
            << child.Stderr();
        EXPECT_NE(child.Stderr().find("[Dormivo]DLL_PROCESS_DETACH"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, UnwritableOutput,
    ::testing::Values(
        OutputCase{"HostRunningFull", "dormivo-host", {}, ">/dev/full", "No space left on device: stopping"},
        OutputCase{"HostRunningClosed", "dormivo-host", {}, ">&-", "it is closed: stopping"},
        OutputCase{"HostHelpFull", "dormivo-host", {"--help"}, ">/dev/full", "No space left on device"},
        OutputCase{"HostVersionClosed", "dormivo-host", {"--version"}, ">&-", "it is closed"},
        OutputCase{"PowerHelpFull", "dormivo-power", {"--help"}, ">/dev/full", "No space left on device"},
        OutputCase{"PowerVersionClosed", "dormivo-power", {"--version"}, ">&-", "it is closed"}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Closed standard streams ------------------------------------------------------------

TEST_F(ToolsTest, AClosedStandardInputIsAnEmptyOne) {
    // Were descriptor 0 reused, the command reader would wait on the host's own eventfd.
    ChildProcess host(UnderShell("exec \"$@\" <&-", "dormivo-host", {"--commands"}));
    const std::optional<int> code = host.Wait();
    ASSERT_TRUE(code.has_value()) << "the host waited for ever; stderr:\n" << host.Stderr();
    EXPECT_EQ(*code, 0) << host.Stderr();
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"stopped", "unloaded"}));
}

TEST_F(ToolsTest, AClosedStandardErrorIsNotReusedForTheHostsDescriptors) {
    InstallDecoder();
    ChildProcess host(UnderShell("exec \"$@\" 2>&-", "dormivo-host", {"--commands"}));
    host.Write("init\n");
    ASSERT_TRUE(host.WaitForLine([](const std::string& l) { return l.rfind("ready pid=", 0) == 0; }));
    // The library's debug output goes to descriptor 2: nowhere, not into an eventfd or queue.
    EXPECT_EQ(FdTarget(host.Pid(), 2), "/dev/null");
    host.Write("power idle\n");
    EXPECT_TRUE(host.WaitForLine("callback 3 TOGGLE_STATE"));
    host.Write("quit\n");
    const std::optional<int> code = host.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(host.Lines().back(), "unloaded");
}

// --- A host that has died -----------------------------------------------------------------

TEST_F(ToolsTest, PowerForAHostThatDiedIsNoSuchProcess) {
    InstallDecoder();
    auto host = StartHost({});
    const pid_t pid = host->Pid();
    ASSERT_EQ(Power(pid, {"idle"}).ExitCode, 0);
    host->Signal(SIGKILL);
    ASSERT_TRUE(host->Wait().has_value());
    // Its queue is left behind until the next owner sweeps it; nothing reads it.
    const auto r = Power(pid, {"idle"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find("process " + std::to_string(pid) + ": no such process"), std::string::npos) << r.Stderr;

    // A process id that nothing runs under.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto gone = Power(child, {"idle"});
    EXPECT_EQ(gone.ExitCode, 1);
    EXPECT_NE(gone.Stderr.find("no such process"), std::string::npos) << gone.Stderr;

    // The same id with a queue that no ledger names (left by a killed host of an earlier
    // run, whose ledger went with it): still nobody to send to.
    LeftoverMonitorQueue leftover(child);
    const auto stale = Power(child, {"idle"});
    EXPECT_EQ(stale.ExitCode, 1);
    EXPECT_NE(stale.Stderr.find("no such process (its monitor queue"), std::string::npos) << stale.Stderr;
    EXPECT_EQ(leftover.Messages(), 0) << "a transition was written into the leftover";
}

// A host runs under an id that a killed one had, and has not made its queue (no InitDormivo,
// or a record without a callback): the queue under its name is the dead one's.
TEST_F(ToolsTest, PowerForAHostThatDoesNotHoldTheQueueUnderItsIdIsRefused) {
    InstallDecoder();
    auto host = StartHost({"--null-record"});
    LeftoverMonitorQueue leftover(host->Pid());
    const auto r = Power(host->Pid(), {"idle"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Stderr.find("process " + std::to_string(host->Pid()) + " has no monitor queue open ('"),
              std::string::npos)
        << r.Stderr;
    EXPECT_NE(r.Stderr.find("left behind by an earlier process with that id"), std::string::npos) << r.Stderr;
    EXPECT_EQ(leftover.Messages(), 0) << "a transition was written into the leftover";
    StopHost(*host, SIGINT);
}

}  // namespace
}  // namespace ToolTest
