// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The config file: every key, and each kind of error with its line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fstream>
#include <sstream>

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

// The first ```ini block of docs/bridge.md, as it stands.
std::string DocsExample() {
    std::ifstream in(std::string(DORMIVO_SOURCE_DIR) + "/docs/bridge.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string docs = text.str();
    const std::size_t start = docs.find("```ini\n");
    if (start == std::string::npos) return {};
    const std::size_t end = docs.find("```", start + 7);
    return docs.substr(start + 7, end - start - 7);
}

TEST(Config, TheDocsExampleIsAcceptedAndMeansTheDefaults) {
    const std::string example = DocsExample();
    ASSERT_NE(example.find("[sources]"), std::string::npos) << "no ```ini block in docs/bridge.md";
    Config c;
    ASSERT_EQ(Bridge::ParseConfig(example, "bridge.md", c), "");
    const Config defaults;
    EXPECT_EQ(c.LibraryPath, "/path/to/libdormivo.so");
    EXPECT_EQ(c.Resume, defaults.Resume);
    EXPECT_EQ(c.Toggle, defaults.Toggle);
    EXPECT_EQ(c.SleepTimeoutMs, defaults.SleepTimeoutMs);
    EXPECT_EQ(c.PlayerTimeoutMs, defaults.PlayerTimeoutMs);
    EXPECT_EQ(c.Proxies, defaults.Proxies);
    EXPECT_TRUE(c.UseLogind && c.UseScreenSaver && c.UseBluez && c.UseSound);
    for (std::size_t i = 0; i < Bridge::kSignalCount; ++i) {
        EXPECT_EQ(c.Table.Transitions[i], defaults.Table.Transitions[i]) << i;
    }
}

TEST(Config, ACommentAfterBlankSpaceEndsTheLine) {
    struct Case {
        const char* text;
        const char* library;  // what library= reads as
    };
    const Case cases[] = {
        {"[bridge]\nlibrary = /opt/a.so   # where it is\n", "/opt/a.so"},
        {"[bridge]\nlibrary = /opt/a.so\t; where it is\n", "/opt/a.so"},
        {"[bridge]   # the main section\nlibrary = /opt/a.so\n", "/opt/a.so"},
        // Not after blank space: part of the value.
        {"[bridge]\nlibrary = /opt/#1/a.so\n", "/opt/#1/a.so"},
        {"[bridge]\nlibrary = /opt/a.so;b\n", "/opt/a.so;b"},
    };
    for (const Case& k : cases) {
        Config c;
        ASSERT_EQ(Bridge::ParseConfig(k.text, "f", c), "") << k.text;
        EXPECT_EQ(c.LibraryPath, k.library) << k.text;
    }
    Config c;
    EXPECT_EQ(Bridge::ParseConfig("[bridge]\nresume = true#no\n", "f", c),
              "f:2: resume must be true or false, not 'true#no'");
    EXPECT_EQ(Bridge::ParseConfig("[bridge]\nresume =   # nothing\n", "f", c),
              "f:2: resume must be true or false, not ''");
}

TEST(Config, ASourcesSectionListsTheSourcesFollowedOrTurnsSomeOff) {
    struct Case {
        const char* text;
        bool logind, screenSaver, bluez, sound;
    };
    const Case cases[] = {
        {"", true, true, true, true},
        {"[bridge]\nresume = true\n", true, true, true, true},
        // A source set true makes the section the list of those followed.
        {"[sources]\nlogind = true\n", true, false, false, false},
        {"[sources]\nscreensaver = yes\nsound = on\n", false, true, false, true},
        {"[sources]\nlogind = true\nbluez = false\n", true, false, false, false},
        // Only sources set false: those are off, the others stay.
        {"[sources]\nbluez = false\n", true, true, false, true},
        {"[sources]\nbluez = off\nsound = no\n", true, true, false, false},
        {"[sources]\n", true, true, true, true},
        // A second [sources] adds to the first.
        {"[sources]\nlogind = true\n[bridge]\n[sources]\nbluez = true\n", true, false, true, false},
    };
    for (const Case& k : cases) {
        Config c;
        ASSERT_EQ(Bridge::ParseConfig(k.text, "f", c), "") << k.text;
        EXPECT_EQ(c.UseLogind, k.logind) << k.text;
        EXPECT_EQ(c.UseScreenSaver, k.screenSaver) << k.text;
        EXPECT_EQ(c.UseBluez, k.bluez) << k.text;
        EXPECT_EQ(c.UseSound, k.sound) << k.text;
    }
}

TEST(Config, ProxiesAreNamesOrNone) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"", {"playerctld"}},
        {"proxies = none\n", {}},
        {"proxies = playerctld kdeconnect.mpris\n", {"playerctld", "kdeconnect.mpris"}},
        {"proxies = a,b , c\n", {"a", "b", "c"}},
    };
    for (const auto& [line, expected] : cases) {
        Config c;
        ASSERT_EQ(Bridge::ParseConfig(std::string("[bridge]\n") + line, "f", c), "") << line;
        EXPECT_EQ(c.Proxies, expected) << line;
    }
    for (const char* bad : {"proxies = org/mpris\n", "proxies = a..b\n", "proxies = .a\n", "proxies =\n"}) {
        Config c;
        EXPECT_EQ(Bridge::ParseConfig(std::string("[bridge]\n") + bad, "f", c).rfind("f:2: proxies must be", 0), 0u)
            << bad;
        EXPECT_EQ(c.Proxies, std::vector<std::string>{"playerctld"}) << bad;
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
