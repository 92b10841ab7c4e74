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
    "EnableUnattendedNotPause switch is on; while they play on, the machine does not idle into\n"
    "suspend (a logind idle inhibitor). When the headphones or the Bluetooth audio device go\n"
    "while a player plays, the players are paused at once (noisy = off under [bridge] turns\n"
    "that off).\n"
    "Nothing is resumed by default: to play again at the unlock or the wake what the bridge\n"
    "paused, put resume = true under [bridge] in the config file.\n"
    "One line per event on standard output; the library's debug output on standard error.\n"
    "Stops at SIGINT, SIGTERM and SIGHUP.";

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
    bool timelineLibrary = false;
    app.add_flag("--timeline-library", timelineLibrary,
                 "draw the library's own debug lines into the timeline too (left out by default)");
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
    config.TimelineLibrary = timelineLibrary;
    return status ? Bridge::PrintStatus(config) : Bridge::RunService(config);
}
