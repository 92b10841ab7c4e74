// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-bridge: Dormivo on a Linux session. See --help and docs/bridge.md.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "dormivo/DeviceRoot.h"
#include "tools/common/CommandLine.h"
#include "tools/common/Output.h"
#include "tools/common/StopSignals.h"
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-bridge/Config.h"
#include "tools/timeline/Timeline.h"

namespace {

constexpr char kProgram[] = "dormivo-bridge";

std::string HelpText() {
    return "Usage: dormivo-bridge [--config FILE] [--library PATH] [--timeline FILE.svg]\n"
           "       dormivo-bridge --status [--config FILE] [--library PATH]\n"
           "\n"
           "Hosts libdormivo.so in a Linux session. When the session is locked, the screen\n"
           "saver starts or the machine goes to sleep, the players on the session bus\n"
           "(MPRIS) are paused, unless headphones or a Bluetooth audio device are connected\n"
           "or the EnableUnattendedNotPause switch is on. One line per event on standard\n"
           "output; the library's debug output on standard error. Stops at SIGINT, SIGTERM\n"
           "and SIGHUP.\n"
           "\n"
           "Options:\n"
           "  --config FILE        the config file (default:\n"
           "                       " +
           Bridge::DefaultConfigPath() +
           ")\n"
           "  --library PATH       the library to host (default: beside the program)\n"
           "  --timeline FILE.svg  record every event with the time the bridge saw it and\n"
           "                       draw them into FILE.svg at the stop (checked at start)\n"
           "  --status             print a report and exit: the running bridge's, asked over\n"
           "                       the session bus, else what a bridge would find now\n"
           "  -h, --help           this text\n"
           "  --version            the version of the program\n"
           "\n"
           "Exit status: 0 done (a clean stop, or the report printed), 1 failed (the config\n"
           "is refused, the timeline cannot be written, the session bus or the library\n"
           "cannot be had, systemd then restarts it; with --status, the session bus is\n"
           "missing or the bridge does not answer), 2 a bad command line.\n";
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: every thread started from here on, the library's among them, inherits
    // the blocked signals, so only the loop's signal descriptor takes them.
    Host::BlockStopSignals();
    Host::SetProgramName(kProgram);

    CLI::App app{"", kProgram};
    ToolSupport::AddStandardFlags(app, kProgram);
    std::string configPath;
    std::string library;
    std::string timeline;
    bool status = false;
    app.add_option("--config", configPath, "the config file")->type_name("FILE");
    app.add_option("--library", library, "the library to host")->type_name("PATH");
    CLI::Option* timelineOption = app.add_option("--timeline", timeline, "draw into FILE.svg")->type_name("FILE.svg");
    app.add_flag("--status", status, "print the state and exit");
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (const std::optional<int> done = ToolSupport::ParseCommandLine(app, words, kProgram, HelpText())) return *done;
    // A recording that could not be written is found out now, not at the stop. The device
    // root is made first, as the service makes it: the picture may be meant to go into it.
    if (timelineOption->count() > 0) {
        if (timeline.empty()) return ToolSupport::BadCommandLine(kProgram, "--timeline: needs a file name (FILE.svg)");
        GetDeviceRootPath();
        if (std::string error; !Timeline::CheckOutputPath(timeline, error)) {
            return ToolSupport::Fail(kProgram, error);
        }
    }

    Bridge::Config config;
    const bool given = !configPath.empty();
    const std::string path = given ? configPath : Bridge::DefaultConfigPath();
    if (const std::string error = Bridge::LoadConfig(path, given, config); !error.empty()) {
        Host::PrintError("config refused: %s", error.c_str());
        return ToolSupport::kExitFailed;
    }
    if (!library.empty()) config.LibraryPath = library;
    config.TimelinePath = timeline;
    return status ? Bridge::PrintStatus(config) : Bridge::RunService(config);
}
