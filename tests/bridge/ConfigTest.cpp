// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The config file: every key, and each kind of error with its line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dormivo/Power.h"
#include "tools/dormivo-bridge/Config.h"

namespace {

using Bridge::Config;

TEST(Config, AnEmptyFileKeepsTheDefaults) {
    Config c;
    EXPECT_EQ(Bridge::ParseConfig("", "f", c), "");
    EXPECT_FALSE(c.Resume);
    EXPECT_EQ(c.Toggle, Bridge::ToggleCommand::None);
    EXPECT_EQ(c.Noisy, Bridge::NoisyAction::Pause);
    EXPECT_EQ(c.SleepTimeoutMs, 2500u);
    EXPECT_EQ(c.Table[Bridge::Signal::Sleep], (std::vector<DWORD>{POWER_STATE_UNATTENDED, POWER_STATE_SUSPEND}));
}

TEST(Config, EveryKeyIsRead) {
    Config c;
    const char* text =
        "# comment\n"
        "[bridge]\r\n"
        "library = /opt/libdormivo.so\n"
        "resume = yes\n"
        "toggle = play-pause\n"
        "noisy = off\n"
        "sleep-timeout-ms = 1000\n"
        "player-timeout-ms = 0x200\n"
        "; another comment\n"
        "[sources]\n"
        "logind = false\nscreensaver = off\nbluez = no\nsound = 0\n"
        "[transitions]\n"
        "  lock   =  none  \n"
        "idle = unattended\n"
        "sleep = idle, unattended, off\n";
    ASSERT_EQ(Bridge::ParseConfig(text, "f", c), "");
    EXPECT_EQ(c.LibraryPath, "/opt/libdormivo.so");
    EXPECT_TRUE(c.Resume);
    EXPECT_EQ(c.Toggle, Bridge::ToggleCommand::PlayPause);
    EXPECT_EQ(c.Noisy, Bridge::NoisyAction::Off);
    EXPECT_EQ(c.SleepTimeoutMs, 1000u);
    EXPECT_EQ(c.PlayerTimeoutMs, 512u);
    EXPECT_FALSE(c.UseLogind || c.UseScreenSaver || c.UseBluez || c.UseSound);
    EXPECT_TRUE(c.Table[Bridge::Signal::Lock].empty());
    EXPECT_EQ(c.Table[Bridge::Signal::Idle], std::vector<DWORD>{POWER_STATE_UNATTENDED});
    EXPECT_EQ(c.Table[Bridge::Signal::Sleep],
              (std::vector<DWORD>{POWER_STATE_IDLE, POWER_STATE_UNATTENDED, POWER_STATE_OFF}));
}

TEST(Config, AnErrorNamesItsLineAndChangesNothing) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"resume = true\n", "f:1: a key before the first [section]"},
        {"[bridge]\nresume = maybe\n", "f:2: resume must be true or false, not 'maybe'"},
        {"[bridge]\n\n[nowhere]\n", "f:3: unknown section [nowhere]"},
        {"[bridge\n", "f:1: a section line must end with ']'"},
        {"[bridge]\njust words\n", "f:2: expected KEY = VALUE or [SECTION]"},
        {"[bridge]\ncolour = blue\n", "f:2: unknown key 'colour' in [bridge]"},
        {"[bridge]\nsleep-timeout-ms = 5000\n", "f:2: sleep-timeout-ms must be a number of milliseconds from 100"},
        {"[bridge]\ntoggle = skip\n", "f:2: toggle must be none, pause, play-pause or stop"},
        {"[bridge]\nnoisy = true\n", "f:2: noisy must be pause or off, not 'true'"},
        {"[transitions]\nnap = idle\n", "f:2: unknown signal 'nap'"},
        {"[transitions]\nlock = sometimes\n", "f:2: lock: 'sometimes' is not a list of transitions"},
        {"[sources]\n= true\n", "f:2: a key is missing before '='"},
        {"[transitions]\nlock = unattended reset\n", "f:2: lock: reset would stop the library's monitor"},
        {"[transitions]\nsleep = suspend unattended\n", "f:2: sleep: the last transition must be one the library"},
    };
    for (const auto& [text, expected] : cases) {
        Config c;
        c.Resume = true;
        const std::string error = Bridge::ParseConfig(text, "f", c);
        EXPECT_EQ(error.rfind(expected, 0), 0u) << text << " gave: " << error;
        EXPECT_TRUE(c.Resume) << text;  // untouched
    }
}

TEST(Config, AMissingDefaultFileIsNoErrorButAMissingGivenFileIs) {
    Config c;
    EXPECT_EQ(Bridge::LoadConfig("/nonexistent/bridge.conf", false, c), "");
    EXPECT_EQ(c.Source, "");
    EXPECT_NE(Bridge::LoadConfig("/nonexistent/bridge.conf", true, c).find("cannot read /nonexistent/bridge.conf"),
              std::string::npos);
}

// Files that are not small regular files are refused without waiting on them or reading them
// whole: a FIFO without a writer, endless devices, a folder, a file too large.
TEST(Config, OnlyASmallRegularFileIsRead) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir / "large.conf").string();
    std::ofstream(large) << "[bridge]\n" << std::string(Bridge::kConfigFileBytes, '#') << "\n";
    const struct {
        std::string Path;
        std::string Error;
    } cases[] = {
        {fifo, "cannot read " + fifo + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {"/dev/urandom", "cannot read /dev/urandom: not a regular file"},
        {dir.string(), "cannot read " + dir.string() + ": it is a folder"},
        {large, "cannot read " + large + ": larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        for (bool given : {true, false}) {
            Config config;
            config.Resume = true;
            EXPECT_EQ(Bridge::LoadConfig(c.Path, given, config), c.Error);
            EXPECT_TRUE(config.Resume) << c.Path;
            EXPECT_EQ(config.Source, "") << c.Path;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Config, AByteOrderMarkIsSkippedAndLongTextIsCutInErrors) {
    Config c;
    EXPECT_EQ(Bridge::ParseConfig("\xEF\xBB\xBF[bridge]\nresume = true\n", "f", c), "");
    EXPECT_TRUE(c.Resume);

    const std::string longValue(50 * 1024 * 1024, 'x');
    const std::string error = Bridge::ParseConfig("[bridge]\nresume = " + longValue + "\n", "f", c);
    EXPECT_EQ(error, "f:2: a line longer than 1024 bytes");
    const std::string shortError = Bridge::ParseConfig("[bridge]\nresume = " + std::string(900, 'y') + "\n", "f", c);
    EXPECT_EQ(shortError, "f:2: resume must be true or false, not '" + std::string(40, 'y') + "...'");
    EXPECT_EQ(Bridge::ParseConfig("[bridge]\ntoggle = \x1b[2J\a\n", "f", c),
              "f:2: toggle must be none, pause, play-pause or stop, not '\\x1b[2J\\x07'");
    EXPECT_EQ(Bridge::ParseConfig("[bridge]\n\x1b]0;title\x07 = 1\n", "f", c),
              "f:2: unknown key '\\x1b]0;title\\x07' in [bridge]");
}

}  // namespace
