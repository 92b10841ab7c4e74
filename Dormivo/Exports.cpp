// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The library's exports: InitDormivo and DeInitDormivo, and the stop sequence of the
// monitor thread.
#include <mutex>

#include "Dormivo/DormivoInternal.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Window.h"

std::atomic<BOOL> g_bInitialized{FALSE};
std::atomic<HWND> g_hPluginWnd{nullptr};
std::atomic<HANDLE> g_hMonitorThread{nullptr};

namespace {

// After the thread has ended (on its own or by force): whatever it left open is closed, so
// that a named queue does not outlive it and the power manager writes into nothing of it.
void CloseMonitorLeftovers() {
    if (HANDLE hNotification = g_hPowerNotification.exchange(nullptr); hNotification != nullptr) {
        StopPowerNotifications(hNotification);
    }
    if (HANDLE hRead = g_hPowerQueueRead.exchange(nullptr); hRead != nullptr) CloseMsgQueue(hRead);
    if (HANDLE hWrite = g_hPowerQueueWrite.exchange(nullptr); hWrite != nullptr) CloseMsgQueue(hWrite);
}

BOOL WriteStopMessage() {
    const DWORD stopMessage[4] = {PBT_TRANSITION, POWER_STATE_RESET, 0, 0};
    static_assert(sizeof stopMessage == sizeof(POWER_BROADCAST));
    g_bStopMessageSent.store(true);
    const BOOL bWritten = WriteMsgQueue(g_hPowerQueueWrite.load(), stopMessage, sizeof stopMessage, 0, MSGQUEUE_MSGALERT);
    if (!bWritten) g_bStopMessageSent.store(false);
    return bWritten;
}

// DeInitDormivo from a host callback on the monitor thread: the thread cannot wait for or
// end itself, so it is only told to stop; it ends when the callback has returned, and a
// later stop closes its handle.
void StopFromMonitorThread() {
    if (g_hMonitorThread.load() != nullptr && g_hPowerQueueRead.load() != nullptr) {
        DORMIVO_LOG(u"[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread...\r\n");
        if (!WriteStopMessage()) RequestMonitorLeave();
    }
    qFreeNEMBO();
}

}  // namespace

HWND InitDormivo(PowerStateStruct* pPowerStateStruct) {
    if (pPowerStateStruct == nullptr) {
        DORMIVO_LOG(u"[Dormivo] pPowerStateStruct = NULL\n");
    }
    if (!qLoadNEMBO()) {
        DORMIVO_LOG(u"[Dormivo] qLoadNEMBO is fail.\n");
    }
    g_bInitialized.store(TRUE);
    CDormivo* pDormivo = GetDormivo();
    {
        // The monitor thread sees the old record and method object or the new ones, never a
        // mixture and never a deleted method object.
        std::lock_guard<std::recursive_mutex> lock(pDormivo->StateLock());
        pDormivo->SetPowerStateStruct(pPowerStateStruct);
        pDormivo->StartPowerStateMonitor();
    }
    const HWND hWnd = FindWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, nullptr);
    g_hPluginWnd.store(hWnd);
    return hWnd;
}

void DeInitDormivo() {
    if (g_bInitialized.load() == TRUE) StopPowerStateMonitor();
    g_hPluginWnd.store(nullptr);
}

void StopPowerStateMonitor() {
    if (IsOnMonitorThread()) {
        StopFromMonitorThread();
        return;
    }
    const HANDLE hThread = g_hMonitorThread.load();
    if (hThread != nullptr && g_hPowerQueueRead.load() != nullptr) {
        DORMIVO_LOG(u"[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread...\r\n");
        if (WriteStopMessage()) {
            DORMIVO_LOG(u"[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n");
            if (WaitForSingleObject(hThread, MONITOR_STOP_TIMEOUT_MS) == WAIT_OBJECT_0) {
                DORMIVO_LOG(u"[WMP] DLL_PROCESS_DETACH: Power state monitor thread end...\r\n");
            } else {
                DORMIVO_LOG(u"[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor thread...\r\n");
                TerminateThread(hThread, 0);
            }
        } else {
            TerminateThread(hThread, 0);
        }
        // An ended thread does nothing more (it parks at its next platform call, whatever the
        // host's code on it does), and TerminateThread does not wait for it: what it held open
        // is closed here.
        CloseHandle(hThread);
        g_hMonitorThread.store(nullptr);
        CloseMonitorLeftovers();
    } else if (hThread != nullptr && !g_bEndedByDeviceReset.load()) {
        // The thread gave up (its queues or notifications failed), or was told to stop by a
        // stop made on itself, and ends (or has ended) on its own: its handle is closed here so
        // that a later InitDormivo can start a thread again.
        if (WaitForSingleObject(hThread, MONITOR_STOP_TIMEOUT_MS) == WAIT_OBJECT_0) {
            CloseHandle(hThread);
            g_hMonitorThread.store(nullptr);
            CloseMonitorLeftovers();
        }
    }
    // A thread that the device's own reset ended keeps its handle, and later InitDormivo
    // calls start no thread: the device has reset. The library's unload closes the handle
    // (CloseMonitorThreadHandle).
    qFreeNEMBO();
}

void CloseMonitorThreadHandle() {
    if (const HANDLE hThread = g_hMonitorThread.exchange(nullptr); hThread != nullptr) CloseHandle(hThread);
}
