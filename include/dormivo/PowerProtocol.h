// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// The power protocol between the device and the monitor: the transition flags, the monitor
// queue that a running library reads (its name for a process id and its shape), and which
// transitions the monitor only logs. The library, its hosts and every program that sends a
// transition take these facts from here.
#pragma once

#include <cstddef>

#include "dormivo/Types.h"

// The Message of a power record.
inline constexpr DWORD PBT_TRANSITION = 0x00000001;
inline constexpr DWORD PBT_RESUME = 0x00000002;
inline constexpr DWORD PBT_POWERSTATUSCHANGE = 0x00000004;
inline constexpr DWORD PBT_POWERINFOCHANGE = 0x00000008;
inline constexpr DWORD POWER_NOTIFY_ALL = 0xFFFFFFFFu;

// The Flags of a transition.
inline constexpr DWORD POWER_STATE_ON = 0x00010000;
inline constexpr DWORD POWER_STATE_OFF = 0x00020000;
inline constexpr DWORD POWER_STATE_CRITICAL = 0x00040000;
inline constexpr DWORD POWER_STATE_BOOT = 0x00080000;
inline constexpr DWORD POWER_STATE_IDLE = 0x00100000;
inline constexpr DWORD POWER_STATE_SUSPEND = 0x00200000;
inline constexpr DWORD POWER_STATE_UNATTENDED = 0x00400000;
inline constexpr DWORD POWER_STATE_RESET = 0x00800000;
inline constexpr DWORD POWER_STATE_USERIDLE = 0x01000000;
inline constexpr DWORD POWER_STATE_BACKLIGHTON = 0x02000000;
inline constexpr DWORD POWER_STATE_PASSWORD = 0x10000000;

// The resume transition: password, backlight on and on, together in one record.
inline constexpr DWORD POWER_STATE_RESUME = POWER_STATE_PASSWORD | POWER_STATE_BACKLIGHTON | POWER_STATE_ON;
static_assert(POWER_STATE_RESUME == 0x12010000);

// The transitions the monitor logs and forwards to the plug-in window without acting on
// them. Idle, unattended, resume and reset each change the monitor's state; any other value
// is logged as unknown.
constexpr bool IsOnlyLoggedTransition(DWORD dwFlags) noexcept {
    return dwFlags == POWER_STATE_ON || dwFlags == POWER_STATE_OFF || dwFlags == POWER_STATE_CRITICAL ||
           dwFlags == POWER_STATE_BOOT || dwFlags == POWER_STATE_SUSPEND;
}

// The monitor queue holds three messages of up to 216 bytes each; a writer opens its end
// with the same shape.
inline constexpr DWORD MONITOR_QUEUE_MAX_MESSAGES = 3;
inline constexpr DWORD MONITOR_QUEUE_MAX_MESSAGE = 216;

// The monitor queue of a process is named "0x" and the process id in lower-case hex without
// leading zeros ("0x2a"). A buffer of this many characters holds any such name and its
// terminator.
inline constexpr std::size_t MONITOR_QUEUE_NAME_MIN_CHARS = 11;

// Writes the monitor queue's name for dwProcessId into pszName (cch characters, char or
// char16_t), cut at cch - 1 and always terminated when cch > 0. Returns the characters written.
template <typename Char>
constexpr std::size_t FormatMonitorQueueName(Char* pszName, std::size_t cch, DWORD dwProcessId) noexcept {
    if (cch == 0) return 0;
    Char full[MONITOR_QUEUE_NAME_MIN_CHARS] = {};
    std::size_t n = 0;
    full[n++] = static_cast<Char>('0');
    full[n++] = static_cast<Char>('x');
    int shift = 28;
    while (shift > 0 && ((dwProcessId >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) full[n++] = static_cast<Char>("0123456789abcdef"[(dwProcessId >> shift) & 0xF]);
    const std::size_t kept = n < cch ? n : cch - 1;
    for (std::size_t i = 0; i < kept; ++i) pszName[i] = full[i];
    pszName[kept] = Char{};
    return kept;
}
