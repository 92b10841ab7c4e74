// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Power events as people name them on a command line: "idle", "resume", or a flags number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dormivo/Types.h"

namespace PowerEvent {

// The POWER_STATE_* flags of a named event (case does not matter) or of a number, decimal
// or 0x hexadecimal, that fits in 32 bits. Nothing for anything else.
std::optional<DWORD> ParseFlags(std::string_view text);

// A decimal or 0x hexadecimal number that fits in 32 bits, with nothing after it.
std::optional<DWORD> ParseNumber(std::string_view text);

// The event's name when the flags are one of the named events, else the flags in hex.
std::string Describe(DWORD flags);

// The names accepted by ParseFlags, for help texts: "on, off, ..., resume".
const char* NameList();

}  // namespace PowerEvent
