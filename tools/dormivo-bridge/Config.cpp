// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dormivo/Ownership.h"
#include "dormivo/Power.h"
#include "dormivo/PowerProtocol.h"
#include "tools/common/PowerEvent.h"
#include "tools/common/ToolSupport.h"

namespace Bridge {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A value or name from the file as an error message shows it: short, control characters escaped.
std::string Quoted(std::string_view text) { return "'" + ToolSupport::Shown(text, kConfigQuotedChars) + "'"; }

std::optional<bool> ParseBool(std::string_view v) {
    if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
    if (v == "false" || v == "no" || v == "off" || v == "0") return false;
    return std::nullopt;
}

// The keys of [sources] and the switches they set.
constexpr std::pair<const char*, bool Config::*> kSourceKeys[] = {
    {"logind", &Config::UseLogind},
    {"screensaver", &Config::UseScreenSaver},
    {"bluez", &Config::UseBluez},
    {"sound", &Config::UseSound},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The line without a comment that follows blank space ("resume = true   # the default"); a
// '#' or ';' inside a value ("/opt/#1/lib.so") is part of it.
std::string_view WithoutTrailingComment(std::string_view line) {
    for (std::size_t i = 1; i < line.size(); ++i) {
        if ((line[i] == '#' || line[i] == ';') && IsBlank(line[i - 1])) return line.substr(0, i);
    }
    return line;
}

// "playerctld kdeconnect.mpris", blanks or commas between the names, or "none".
std::optional<std::vector<std::string>> ParseNames(std::string_view v) {
    std::vector<std::string> names;
    if (v == "none") return names;
    std::size_t i = 0;
    while (i < v.size()) {
        if (IsBlank(v[i]) || v[i] == ',') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < v.size() && !IsBlank(v[end]) && v[end] != ',') ++end;
        const std::string_view name = v.substr(i, end - i);
        // The characters of a D-Bus name's elements, which are not empty.
        for (std::size_t k = 0; k < name.size(); ++k) {
            const char c = name[k];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '-' || (c == '.' && k > 0 && k + 1 < name.size() && name[k - 1] != '.');
            if (!ok) return std::nullopt;
        }
        names.emplace_back(name);
        i = end;
    }
    if (names.empty()) return std::nullopt;
    return names;
}

std::optional<ToggleCommand> ParseToggle(std::string_view v) {
    for (ToggleCommand c : {ToggleCommand::None, ToggleCommand::Pause, ToggleCommand::PlayPause, ToggleCommand::Stop}) {
        if (v == ToggleCommandName(c)) return c;
    }
    return std::nullopt;
}

// Sets one key of a section; returns what is wrong, or an empty text.
std::string SetKey(Config& c, std::string_view section, std::string_view key, std::string_view value) {
    const std::string k = ToolSupport::Shown(key, kConfigQuotedChars);
    const std::string v = Quoted(value);  // as an error shows it
    auto boolean = [&](bool& out) -> std::string {
        const auto b = ParseBool(value);
        if (!b) return k + " must be true or false, not " + v;
        out = *b;
        return {};
    };
    auto millis = [&](DWORD& out, DWORD low, DWORD high) -> std::string {
        const auto n = PowerEvent::ParseNumber(value);
        if (!n || *n < low || *n > high) {
            return k + " must be a number of milliseconds from " + std::to_string(low) + " to " + std::to_string(high) +
                   ", not " + v;
        }
        out = *n;
        return {};
    };
    if (section == "bridge") {
        if (key == "library") {
            if (value.empty()) return "library needs a path";
            c.LibraryPath = std::string(value);
            return {};
        }
        if (key == "resume") return boolean(c.Resume);
        if (key == "toggle") {
            const auto t = ParseToggle(value);
            if (!t) return "toggle must be none, pause, play-pause or stop, not " + v;
            c.Toggle = *t;
            return {};
        }
        if (key == "noisy") {
            if (value == "pause") {
                c.Noisy = NoisyAction::Pause;
            } else if (value == "off") {
                c.Noisy = NoisyAction::Off;
            } else {
                return "noisy must be pause or off, not " + v;
            }
            return {};
        }
        if (key == "sleep-timeout-ms") return millis(c.SleepTimeoutMs, 100, 4500);
        if (key == "player-timeout-ms") return millis(c.PlayerTimeoutMs, 50, 4500);
        if (key == "proxies") {
            auto names = ParseNames(value);
            if (!names) {
                return "proxies must be MPRIS names after org.mpris.MediaPlayer2. (such as playerctld), or none, "
                       "not '" +
                       v + "'";
            }
            c.Proxies = std::move(*names);
            return {};
        }
    } else if (section == "sources") {
        for (const auto& [name, member] : kSourceKeys) {
            if (key == name) return boolean(c.*member);
        }
    } else if (section == "transitions") {
        const auto signal = SignalByName(key);
        if (!signal) {
            return "unknown signal " + Quoted(key) +
                   " (idle, unidle, lock, unlock, screensaver, screensaver-off, sleep, wake)";
        }
        const auto transitions = ParseTransitions(value);
        if (!transitions) {
            return k + ": " + v + " is not a list of transitions (" + PowerEvent::NameList() +
                   ", or flags numbers), nor none";
        }
        for (DWORD flags : *transitions) {
            // The library's monitor thread ends at a reset: it is the stop, not a transition.
            if (flags == POWER_STATE_RESET) return k + ": reset would stop the library's monitor";
        }
        if (*signal == Signal::Sleep && !transitions->empty() && !IsOnlyLoggedTransition(transitions->back())) {
            // The hold learns that a transition has been acted on from the next one's window
            // message; the last one of a sleep must be one the library only logs.
            return "sleep: the last transition must be one the library only logs (suspend, on, off, "
                   "critical, boot), so that the bridge can tell when those before it are handled";
        }
        c.Table[*signal] = *transitions;
        return {};
    }
    return "unknown key " + Quoted(key) + " in [" + std::string(section) + "]";
}

}  // namespace

const char* ToggleCommandName(ToggleCommand command) {
    switch (command) {
        case ToggleCommand::None: return "none";
        case ToggleCommand::Pause: return "pause";
        case ToggleCommand::PlayPause: return "play-pause";
        case ToggleCommand::Stop: return "stop";
    }
    return "none";
}

std::string ParseConfig(std::string_view text, const std::string& name, Config& config) {
    Config parsed = config;
    std::string section;
    // The sources [sources] sets true: when it sets one, those it leaves out are off.
    std::vector<bool Config::*> setTrue;
    std::size_t lineNumber = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNumber;
        const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
        if (raw.size() > kConfigLineBytes) {
            return where + "a line longer than " + std::to_string(kConfigLineBytes) + " bytes";
        }
        const std::string_view line = Trim(WithoutTrailingComment(Trim(raw)));
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.find('\0') != std::string_view::npos) return where + "a NUL character";
        if (line[0] == '[') {
            if (line.back() != ']') return where + "a section line must end with ']'";
            section = std::string(Trim(line.substr(1, line.size() - 2)));
            if (section != "bridge" && section != "sources" && section != "transitions") {
                return where + "unknown section [" + ToolSupport::Shown(section, kConfigQuotedChars) +
                       "] (bridge, sources, transitions)";
            }

            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return where + "expected KEY = VALUE or [SECTION]";
        if (section.empty()) return where + "a key before the first [section]";
        const std::string_view key = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (key.empty()) return where + "a key is missing before '='";
        if (std::string error = SetKey(parsed, section, key, value); !error.empty()) return where + error;
        if (section == "sources") {
            for (const auto& [name, member] : kSourceKeys) {
                if (key == name && parsed.*member) setTrue.push_back(member);
            }
        }
    }
    if (!setTrue.empty()) {
        for (const auto& [name, member] : kSourceKeys) {
            if (std::find(setTrue.begin(), setTrue.end(), member) == setTrue.end()) parsed.*member = false;
        }
    }
    config = std::move(parsed);
    return {};
}

std::string LoadConfig(const std::string& path, bool mustExist, Config& config) {
    const std::string shown = ToolSupport::Shown(path, ToolSupport::kPathChars);
    const auto refused = [&shown](const std::string& why) { return "cannot read " + shown + ": " + why; };
    // Without waiting: a FIFO would otherwise block the open until a writer comes.
    const Platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (!mustExist && errno == ENOENT) return {};
        return refused(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return refused(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return refused("it is a folder");
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(kConfigFileBytes) + " bytes";
    if (st.st_size > static_cast<off_t>(kConfigFileBytes)) return refused(tooLarge);
    // Read to one byte past the bound: a file that grows meanwhile is refused all the same.
    std::string text(kConfigFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kConfigFileBytes) return refused(tooLarge);
    text.resize(got);
    std::string error = ParseConfig(text, shown, config);
    if (error.empty()) config.Source = path;
    return error;
}

std::string DefaultConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/dormivo/bridge.conf";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/dormivo/bridge.conf";
}

}  // namespace Bridge
