// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-host --commands: standard input drives the library calls, one command a line.
#include <signal.h>

#include "dormivo/Power.h"
#include "tests/tools/ToolFixture.h"

namespace ToolTest {
namespace {

bool IsReady(const std::string& line) { return line.rfind("ready pid=", 0) == 0; }

class Commands : public ToolsTest {
  protected:
    std::unique_ptr<ChildProcess> StartCommands() {
        InstallDecoder();
        return StartHost({"--commands"});
    }
    // Sends a command and waits until the host has answered with an stdout line.
    void Send(ChildProcess& host, const std::string& command, const std::string& answer) {
        const std::size_t before = host.Lines().size();
        host.Write(command + "\n");
        ASSERT_TRUE(host.WaitForLine([&, n = std::size_t{0}](const std::string& l) mutable {
            return ++n > before && (l == answer || (answer == "ready" && IsReady(l)));
        })) << command
            << " got no '" << answer << "'; stderr:\n"
            << host.Stderr();
    }
    void Quit(ChildProcess& host) {
        host.Write("quit\n");
        const auto code = host.Wait();
        ASSERT_TRUE(code.has_value()) << host.Stderr();
        EXPECT_EQ(*code, 0) << host.Stderr();
    }
};

TEST_F(Commands, SecondInitWithoutDeinitStartsNoSecondThread) {
    auto host = StartCommands();
    Send(*host, "init", "ready");
    Send(*host, "init", "ready");
    Send(*host, "power idle", "callback 3 TOGGLE_STATE");
    Quit(*host);

    const std::string& err = host->Stderr();
    EXPECT_EQ(Occurrences(err, "[Dormivo] +PowerStateMonitorThread"), 1u) << err;
    EXPECT_EQ(Occurrences(err, "[Dormivo] Load nembo_mp4_decoder.dll ok"), 1u) << err;
    // The second link finds the module held.
    EXPECT_EQ(Occurrences(err, "[Dormivo] qLoadNEMBO is fail."), 1u) << err;
    EXPECT_LT(err.find("[Dormivo] Load nembo_mp4_decoder.dll ok"), err.find("[Dormivo] qLoadNEMBO is fail."));
    EXPECT_EQ(Starting(host->Lines(), "callback "), std::vector<std::string>{"callback 3 TOGGLE_STATE"});
    EXPECT_EQ(Starting(host->Lines(), "ready ").size(), 2u);
}

TEST_F(Commands, DeinitTwiceStopsOnceAndFreesTheDecoderOnce) {
    auto host = StartCommands();
    Send(*host, "init", "ready");
    Send(*host, "deinit", "stopped");
    Send(*host, "deinit", "stopped");
    Quit(*host);

    const std::vector<std::string>& lines = host->Lines();
    ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsReady(lines[0]));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{MessageLine(POWER_STATE_RESET), "stopped", "stopped", "stopped", "unloaded"}));
    const std::string& err = host->Stderr();
    EXPECT_EQ(Occurrences(err, "[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread..."), 1u) << err;
    EXPECT_EQ(Occurrences(err, "[WMP] DLL_PROCESS_DETACH: Power state monitor thread end..."), 1u) << err;
    EXPECT_EQ(Occurrences(err, "[Dormivo] Start to free nembo_mp4_decoder.dll"), 1u) << err;
}

TEST_F(Commands, BadCommandsChangeNothingAndReloadStartsAfresh) {
    auto host = StartCommands();
    // Each refused command leaves an error on stderr and no stdout line.
    struct Refused {
        const char* Command;
        const char* Error;
    };
    const Refused refused[] = {
        {"frobnicate", "unknown command 'frobnicate'"},  {"init zz", "init: METHOD must be a 32-bit number, not 'zz'"},
        {"power nap", "power: unknown event 'nap'"},     {"power", "usage: power EVENT"},
        {"load", "load: the library is already loaded"}, {"deinit now", "deinit takes no argument"},
    };
    for (const Refused& r : refused) {
        host->Write(std::string(r.Command) + "\n");
        EXPECT_TRUE(host->WaitForStderr(r.Error)) << r.Command << "\n" << host->Stderr();
    }
    EXPECT_TRUE(host->Lines().empty()) << ::testing::PrintToString(host->Lines());

    Send(*host, "init", "ready");
    host->Write("unload\n");
    EXPECT_TRUE(host->WaitForStderr("unload refused: InitDormivo has not been undone by deinit"));
    Send(*host, "deinit", "stopped");
    Send(*host, "unload", "unloaded");
    host->Write("init\n");
    EXPECT_TRUE(host->WaitForStderr("init: the library is not loaded"));
    host->Write("load\n");
    Send(*host, "init", "ready");
    Send(*host, "power idle", "callback 3 TOGGLE_STATE");
    Quit(*host);

    const std::vector<std::string>& lines = host->Lines();
    const std::vector<std::string> tail(lines.begin() + 4, lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{MessageLine(POWER_STATE_RESET), "stopped", "unloaded"}));
    ASSERT_EQ(tail.size(), 6u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsReady(tail[0]));
    // The callback comes from the monitor thread, the message through the main thread's
    // queue: their order is not fixed. Then the stop, in its order.
    EXPECT_EQ(Starting(tail, "callback "), std::vector<std::string>{"callback 3 TOGGLE_STATE"});
    EXPECT_EQ(Starting(tail, "message "),
              (std::vector<std::string>{MessageLine(POWER_STATE_IDLE), MessageLine(POWER_STATE_RESET)}));
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 3, tail.end()),
              (std::vector<std::string>{MessageLine(POWER_STATE_RESET), "stopped", "unloaded"}));
    // A fresh library each load: attached twice, detached twice, its thread started twice.
    EXPECT_EQ(Occurrences(host->Stderr(), "[Dormivo] DLL_PROCESS_ATTACH"), 2u);
    EXPECT_EQ(Occurrences(host->Stderr(), "[Dormivo]DLL_PROCESS_DETACH"), 2u);
    EXPECT_EQ(Occurrences(host->Stderr(), "[Dormivo] +PowerStateMonitorThread"), 2u);
}

TEST_F(Commands, InitsMethodOverridesTheOneGivenAtStart) {
    InstallDecoder();
    auto host = StartHost({"--commands", "--method", "5"});
    Send(*host, "init", "ready");  // kind 5 starts no monitor thread
    const auto refused = Power(host->Pid(), {"idle"});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Stderr.find("has no monitor queue"), std::string::npos) << refused.Stderr;
    Send(*host, "deinit", "stopped");
    Send(*host, "init 0", "ready");
    Send(*host, "power idle", "callback 3 TOGGLE_STATE");
    Quit(*host);
    EXPECT_EQ(Occurrences(host->Stderr(), "[Dormivo] +PowerStateMonitorThread"), 1u) << host->Stderr();
}

// quit, end of input, SIGINT, SIGTERM and SIGHUP (the terminal closed) all stop the same way.
class StopWay : public Commands, public ::testing::WithParamInterface<const char*> {};

TEST_P(StopWay, DeinitThenWindowThenUnload) {
    const std::string way = GetParam();
    auto host = StartCommands();
    Send(*host, "init", "ready");
    if (way == "quit")
        host->Write("quit\n");
    else if (way == "end-of-input")
        host->CloseStdin();
    else
        host->Signal(way == "SIGINT" ? SIGINT : way == "SIGHUP" ? SIGHUP : SIGTERM);
    const auto code = host->Wait();
    ASSERT_TRUE(code.has_value()) << host->Stderr();
    EXPECT_EQ(*code, 0) << host->Stderr();
    const std::vector<std::string>& lines = host->Lines();
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{MessageLine(POWER_STATE_RESET), "stopped", "unloaded"}));
    EXPECT_NE(host->Stderr().find("[WMP] DLL_PROCESS_DETACH: Power state monitor thread end..."), std::string::npos);
    EXPECT_NE(host->Stderr().find("[Dormivo]DLL_PROCESS_DETACH"), std::string::npos);
    if (way.rfind("SIG", 0) == 0) {
        EXPECT_NE(host->Stderr().find(way + " received: stopping"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Host, StopWay, ::testing::Values("quit", "end-of-input", "SIGINT", "SIGTERM", "SIGHUP"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n == "end-of-input" ? std::string("EndOfInput") : n;
                         });

}  // namespace
}  // namespace ToolTest
