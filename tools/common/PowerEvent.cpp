// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/PowerEvent.h"

#include <cstdio>

#include "dormivo/Power.h"

namespace PowerEvent {

namespace {

struct NamedEvent {
    const char* Name;
    DWORD Flags;
};

constexpr NamedEvent kEvents[] = {
    {"on", POWER_STATE_ON},
    {"off", POWER_STATE_OFF},
    {"critical", POWER_STATE_CRITICAL},
    {"boot", POWER_STATE_BOOT},
    {"idle", POWER_STATE_IDLE},
    {"suspend", POWER_STATE_SUSPEND},
    {"unattended", POWER_STATE_UNATTENDED},
    {"reset", POWER_STATE_RESET},
    {"resume", POWER_STATE_RESUME},
};

bool SameName(std::string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return i == a.size() && b[i] == 0;
}

}  // namespace

std::optional<DWORD> ParseNumber(std::string_view text) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

std::optional<DWORD> ParseFlags(std::string_view text) {
    for (const NamedEvent& e : kEvents) {
        if (SameName(text, e.Name)) return e.Flags;
    }
    return ParseNumber(text);
}

std::string Describe(DWORD flags) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", flags);
    for (const NamedEvent& e : kEvents) {
        if (e.Flags == flags) return std::string(e.Name) + " (" + hex + ")";
    }
    return hex;
}

const char* NameList() { return "on, off, critical, boot, idle, suspend, unattended, reset, resume"; }

}  // namespace PowerEvent
