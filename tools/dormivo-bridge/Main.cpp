// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-bridge: Dormivo on a Linux session. See --help and docs/bridge.md.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tools/common/Output.h"
#include "tools/common/StopSignals.h"
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-bridge/Config.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kDescription[] =
    "dormivo-bridge: hosts libdormivo.so in a Linux session. When the session is locked, the\n"
    "screen saver starts or the machine goes to sleep, the players on the session bus (MPRIS)\n"
    "are paused, unless headphones or a Bluetooth audio device are connected or the\n"
    "EnableUnattendedNotPause switch is on. One line per event on standard output; the\n"
    "library's debug output on standard error. Stops at SIGINT, SIGTERM and SIGHUP.";

}  // namespace

int main(int argc, char** argv) {
    // First of all: every thread started from here on, the library's among them, inherits
    // the blocked signals, so only the loop's signal descriptor takes them.
    Host::BlockStopSignals();
    Host::SetProgramName("dormivo-bridge");

    CLI::App app(kDescription, "dormivo-bridge");
    std::string configPath;
    std::string library;
    bool status = false;
    app.add_option("--config", configPath, "the config file (default: " + Bridge::DefaultConfigPath() + ")");
    app.add_option("--library", library, "the library to host (default: beside the program)");
    std::string timeline;
    app.add_option("--timeline", timeline,
                   "record every event with the time the bridge saw it and draw them into FILE.svg at the stop")
        ->type_name("FILE.svg");
    app.add_flag("--status", status,
                 "print a report and exit: the running bridge's, asked over the session bus, else what a "
                 "bridge would find now (1 when the session bus is missing or the bridge does not answer)");
    app.set_version_flag("--version", std::string("dormivo-bridge ") + DORMIVO_BRIDGE_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "dormivo-bridge: %s (see dormivo-bridge --help)\n", e.what());
        return kExitUsage;
    }

    Bridge::Config config;
    const bool given = !configPath.empty();
    const std::string path = given ? configPath : Bridge::DefaultConfigPath();
    if (const std::string error = Bridge::LoadConfig(path, given, config); !error.empty()) {
        Host::PrintError("config refused: %s", error.c_str());
        return kExitFailed;
    }
    if (!library.empty()) config.LibraryPath = library;
    config.TimelinePath = timeline;
    return status ? Bridge::PrintStatus(config) : Bridge::RunService(config);
}
