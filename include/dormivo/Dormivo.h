// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Dormivo: the power-state monitor library of the media-player plug-in.
//
// The host loads the library, calls InitDormivo with its registration record, receives
// change-state callbacks on the library's monitor thread and message 0xD2A on its plug-in
// window, and calls DeInitDormivo before it unloads the library.
#pragma once

#include "dormivo/Types.h"

// Change-state codes: the second argument of pfnChangeState.
inline constexpr DWORD PAUSE_STATE = 1;
inline constexpr DWORD TOGGLE_STATE = 3;
inline constexpr DWORD UNTOGGLE_STATE = 4;

// The window class of the plug-in window, and the message that carries each power
// transition to it (wParam: the transition's power-state flags, lParam: 0).
inline constexpr WCHAR DORMIVO_PLUGIN_WINDOW_CLASS[] = u"ZNK WMP Control Plug-in";
inline constexpr UINT DORMIVO_POWER_MESSAGE = 0xD2A;

// The host's change-state callback; its result type is the host's own, and is ignored.
using PFN_CHANGE_STATE = void (*)(void* pContext, DWORD dwChangeState);

// The host's registration record, copied by InitDormivo (the host's record need not outlive
// the call). pContext is handed back unchanged; pParam is never dereferenced and must be
// non-zero; dwMethod 0 asks for the pause-on-unattended method, 1 or 2 for none.
struct PowerStateStruct {
    void* pContext;
    DWORD dwMethod;
    PFN_CHANGE_STATE pfnChangeState;
    void* pParam;
};
// The record's layout per target: four words in order, the three pointers pointer-sized.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PowerStateStruct) == 16, "four 32-bit words on a 32-bit target");
static_assert(offsetof(PowerStateStruct, dwMethod) == 4 && offsetof(PowerStateStruct, pfnChangeState) == 8 &&
              offsetof(PowerStateStruct, pParam) == 12);
#else
static_assert(sizeof(PowerStateStruct) == 32, "dwMethod padded to a pointer's alignment on a 64-bit host");
static_assert(offsetof(PowerStateStruct, dwMethod) == 8 && offsetof(PowerStateStruct, pfnChangeState) == 16 &&
              offsetof(PowerStateStruct, pParam) == 24);
#endif
static_assert(offsetof(PowerStateStruct, pContext) == 0 && alignof(PowerStateStruct) == sizeof(void*));

#define DORMIVO_EXPORT extern "C" __attribute__((visibility("default")))

// Returns the plug-in window's handle, or null when there is no such window.
DORMIVO_EXPORT HWND InitDormivo(PowerStateStruct* pPowerStateStruct);
DORMIVO_EXPORT void DeInitDormivo();
