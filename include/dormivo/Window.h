// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Windows: an in-process window table. A window belongs to the thread that created it;
// messages posted to it wait in that thread's message queue until the thread takes them.
#pragma once

#include "dormivo/Types.h"

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

// Creates a top-level window of a class, owned by the calling thread. Null with the last
// error set on failure.
HWND CreateTopLevelWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
BOOL DestroyWindow(HWND hWnd);
// Finds a top-level window by class (compared without regard to case) and, when
// lpWindowName is not null, by name. Null when there is none.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
BOOL IsWindow(HWND hWnd);
// Queues a message for the window's thread and returns at once.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
// Takes the next message of the calling thread (for hWnd, or any when null, and within
// min..max when either is not 0), waiting for one. Returns 0 for WM_QUIT, -1 on error.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits until the calling thread has a message: WAIT_OBJECT_0, or WAIT_TIMEOUT.
DWORD MsgWaitForMessage(DWORD dwMilliseconds);
