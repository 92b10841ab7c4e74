// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The bridge's config file: a small INI file, every key optional (docs/bridge.md lists them
// with their defaults). A file with an error is refused whole, with its line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dormivo/Types.h"
#include "tools/dormivo-bridge/Policy.h"

namespace Bridge {

// What TOGGLE_STATE does to the players.
enum class ToggleCommand { None, Pause, PlayPause, Stop };
const char* ToggleCommandName(ToggleCommand command);

// What the bridge does when the headphones or the Bluetooth audio device go while a player
// plays: pause the players at once (the sound would move to the speakers), or nothing.
enum class NoisyAction { Pause, Off };

struct Config {
    std::string Source;            // the file read, for the first line of output; empty: none
    std::string LibraryPath;       // empty: beside the program
    std::string TimelinePath;      // --timeline: where to draw what the bridge saw; empty: none
    bool TimelineLibrary = false;  // --timeline-library: the library's own lines in it too
    bool Resume = false;           // UNTOGGLE_STATE plays again what the bridge paused
    ToggleCommand Toggle = ToggleCommand::None;
    NoisyAction Noisy = NoisyAction::Pause;
    // How long a sleep may be held for its transitions and the players' answers; well inside
    // logind's InhibitDelayMaxSec (5 s by default).
    DWORD SleepTimeoutMs = 2500;
    // How long one player call may take.
    DWORD PlayerTimeoutMs = 1500;
    // The sources followed: all of them without a [sources] section; with one, those it sets
    // true (a source left out is not followed).
    bool UseLogind = true;
    bool UseScreenSaver = true;
    bool UseBluez = true;
    bool UseSound = true;
    // MPRIS names (after org.mpris.MediaPlayer2.) of proxies that relay another player's
    // state and calls: left alone, since the player behind them gets the bridge's calls
    // itself. A name covers its instances too ("playerctld" also playerctld.instance2).
    std::vector<std::string> Proxies = {"playerctld"};
    PolicyTable Table = PolicyTable::Defaults();
};

// A config file is a few hundred bytes; these bounds keep a wrong file (a device, a log) from
// costing memory or flooding the terminal.
inline constexpr std::size_t kConfigFileBytes = 64 * 1024;
inline constexpr std::size_t kConfigLineBytes = 1024;
inline constexpr std::size_t kConfigQuotedChars = 40;  // of a bad value in an error

// Reads the text of a config file into config. A leading byte-order mark is skipped. Returns an empty text, or
// "NAME:LINE: what is wrong" for the first error (config is then unchanged).
std::string ParseConfig(std::string_view text, const std::string& name, Config& config);

// Reads the file: a regular file of at most kConfigFileBytes (a FIFO, a device or a folder is
// refused without waiting on it); a missing file is an error only when mustExist (--config).
std::string LoadConfig(const std::string& path, bool mustExist, Config& config);

// ${XDG_CONFIG_HOME:-~/.config}/dormivo/bridge.conf
std::string DefaultConfigPath();

}  // namespace Bridge
