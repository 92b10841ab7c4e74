// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-host: the reference host of libdormivo.so. See --help and docs/host.md.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "dormivo/Kernel.h"
#include "dormivo/Window.h"
#include "tools/common/Output.h"
#include "tools/common/Session.h"
#include "tools/common/TimelineHook.h"
#include "tools/common/ToolSupport.h"
#include "tools/dormivo-host/Commands.h"
#include "tools/dormivo-host/Demo.h"
#include "tools/dormivo-host/Options.h"
#include "tools/dormivo-host/Signals.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

int RunHost(const Host::Options& options) {
    const DWORD mainThread = GetCurrentThreadId();
    MSG msg{};
    // Makes the main thread's message queue, so posts to it cannot fail before it first waits.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);

    Host::StopOnOutputFailure(mainThread);
    Host::Session session(options, true);
    std::optional<Host::HostTimeline> timeline;
    if (!options.TimelinePath.empty()) {
        timeline.emplace(options.TimelinePath);
        timeline->Start();
        session.SetTimeline(&timeline->Recorder());
    }
    Host::SignalWatcher signals;
    if (!signals.Start(mainThread)) {
        Host::PrintError("cannot watch SIGINT, SIGTERM and SIGHUP");
        return kExitFailed;
    }
    std::string error;
    if (!session.Load(error)) {
        Host::PrintError("%s", error.c_str());
        return kExitFailed;
    }
    if (!options.NoWindow && !session.CreatePluginWindow(error)) {
        Host::PrintError("%s", error.c_str());
        session.Unload(error);
        return kExitFailed;
    }

    Host::CommandReader reader;
    if (options.Commands) {
        if (!reader.Start(STDIN_FILENO, mainThread)) {
            Host::PrintError("cannot read commands from standard input");
            session.Stop();
            return kExitFailed;
        }
    } else {
        session.Init();
    }

    for (bool running = true; running;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) break;  // WM_QUIT: a stop signal, or standard output failed
        if (got < 0) {
            Host::PrintError("GetMessageW failed: %s: stopping", ToolSupport::SystemErrorText(GetLastError()).c_str());
            break;
        }
        if (msg.hwnd == nullptr && msg.message == Host::WM_HOST_COMMANDS) {
            for (const std::string& line : reader.Take()) {
                if (!Host::RunCommand(session, line)) {
                    running = false;
                    break;
                }
            }
        } else {
            session.HandleMessage(msg);
        }
    }
    reader.Stop();
    session.Stop();
    signals.Stop();
    if (timeline) {
        if (!timeline->Finish("dormivo-host: what the host saw", error)) {
            Host::PrintError("%s", error.c_str());
            return kExitFailed;
        }
        Host::PrintError("timeline written to %s", timeline->Path().c_str());
    }
    return Host::OutputFailed() ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: every thread started from here on, the library's among them, inherits
    // the blocked signals, so only the watcher thread ever takes them.
    Host::BlockStopSignals();
    // Before anything opens a descriptor: none may take the number of a closed stream.
    ToolSupport::ReopenClosedStandardStreams();

    Host::Options options;
    if (const std::optional<int> done = Host::ParseOptions(argc, argv, options)) return *done;
    if (options.Demo) return Host::RunDemo(options);
    return RunHost(options);
}
