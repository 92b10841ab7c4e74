// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The power-state monitor thread: opens its named queue, asks the power manager for every
// transition, forwards each one to the plug-in window and dispatches it by its flags.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Dormivo/DormivoInternal.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Window.h"
#include "dormivo/WideFormat.h"

std::atomic<HANDLE> g_hPowerQueueRead{nullptr};
std::atomic<HANDLE> g_hPowerQueueWrite{nullptr};
std::atomic<HANDLE> g_hPowerNotification{nullptr};
std::atomic<BOOL> g_bNeedMorePower{TRUE};
std::atomic<bool> g_bStopMessageSent{false};
std::atomic<bool> g_bEndedByDeviceReset{false};

namespace {

// Start-up hand-shake between StartPowerStateMonitor and the new thread. Plain members with
// constant initialisation: the library has no static initialisers outside its table.
std::mutex g_startMutex;
std::condition_variable g_startChanged;
bool g_bStartPending = false;

thread_local bool t_bMonitorThread = false;
std::atomic<bool> g_bLeaveRequested{false};

void ClearIfStill(std::atomic<HANDLE>& global, HANDLE hOwn) { global.compare_exchange_strong(hOwn, nullptr); }

void SignalMonitorStarted() {
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (!g_bStartPending) return;
    g_bStartPending = false;
    g_startChanged.notify_all();
}

}  // namespace

void BeginMonitorStart() {
    std::lock_guard<std::mutex> lock(g_startMutex);
    g_bStartPending = true;
}

void WaitMonitorStarted() {
    std::unique_lock<std::mutex> lock(g_startMutex);
    g_startChanged.wait(lock, [] { return !g_bStartPending; });
}

bool IsOnMonitorThread() { return t_bMonitorThread; }

void RequestMonitorLeave() { g_bLeaveRequested.store(true); }

// One read of the monitor queue: pBuffer holds the cbRead bytes that arrived (any bytes:
// every process of the user can write into the queue). Only the first 16 are looked at.
bool HandlePowerMessage(CDormivo* pDormivo, const BYTE* pBuffer, DWORD cbRead) {
    if (cbRead < sizeof(POWER_BROADCAST)) return false;

    DWORD dwMessage = 0;
    DWORD dwPmFlags = 0;
    std::memcpy(&dwMessage, pBuffer + offsetof(POWER_BROADCAST, Message), sizeof dwMessage);
    std::memcpy(&dwPmFlags, pBuffer + offsetof(POWER_BROADCAST, Flags), sizeof dwPmFlags);
    DORMIVO_LOG(u"[Dormivo] Message=0x%08X; dwPmFlags=0x%08X \r\n", dwMessage, dwPmFlags);
    if (dwMessage != PBT_TRANSITION) {
        DORMIVO_LOG(u"[Dormivo]: Unhandle Message:%08X \r\n", dwMessage);
        return false;
    }

    const HWND hPluginWnd = g_hPluginWnd.load();
    if (hPluginWnd != nullptr && IsWindow(hPluginWnd)) {
        PostMessageW(hPluginWnd, DORMIVO_POWER_MESSAGE, dwPmFlags, 0);
    }

    bool bReset = false;
    switch (dwPmFlags) {
    case POWER_STATE_ON:
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_ON \r\n");
        break;
    case POWER_STATE_OFF:
    case POWER_STATE_CRITICAL:
    case POWER_STATE_BOOT:
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_IDLE2 \r\n");
        break;
    case POWER_STATE_IDLE:
        pDormivo->ToggleState();
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_IDLE \r\n");
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_IDLE2 \r\n");
        break;
    case POWER_STATE_SUSPEND:
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_SUSPEND \r\n");
        break;
    case POWER_STATE_UNATTENDED:
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_UNATTENDED \r\n");
        if (g_bNeedMorePower.load() == TRUE) {
            pDormivo->HandleUnattended();
            const PFN_KEEP_UNATTENDED_MODE_MORE_TIME pfnKeep = g_pfnKeepUnattendedModeMoreTime.load();
            if (pfnKeep != nullptr) {
                DORMIVO_LOG(u"[Dormivo] g_pfnKeepUnattendedModeMoreTime \r\n");
                CallOut(pfnKeep);
            }
            g_bNeedMorePower.store(FALSE);
        } else {
            DORMIVO_LOG(u"g_bNeedMorePower== FALSE\n");
        }
        break;
    case POWER_STATE_RESET:
        DORMIVO_LOG(u"[Dormivo] POWER_STATE_RESET \r\n");
        if (!g_bStopMessageSent.exchange(false)) g_bEndedByDeviceReset.store(true);
        bReset = true;
        break;
    case POWER_STATE_RESUME:
        DORMIVO_LOG(u"[Dormivo] POWER_RESUME \r\n");
        pDormivo->UntoggleState();
        g_bNeedMorePower.store(TRUE);
        DORMIVO_LOG(u"g_bNeedMorePower = TRUE\n");
        break;
    default:
        DORMIVO_LOG(u"[Dormivo]: Unknown Power State Flags:0x%x\r\n", dwPmFlags);
        break;
    }
    return bReset || g_bLeaveRequested.load();
}

DWORD PowerStateMonitorThread(void* lpParameter) {
    CDormivo* pDormivo = static_cast<CDormivo*>(lpParameter);
    t_bMonitorThread = true;
    g_bLeaveRequested.store(false);
    g_bEndedByDeviceReset.store(false);
    g_bStopMessageSent.store(false);

    // Start-up.
    WCHAR szQueueName[MONITOR_QUEUE_NAME_CHARS] = {};
    FormatMonitorQueueName(szQueueName, MONITOR_QUEUE_NAME_CHARS, GetCurrentProcessId());
    DORMIVO_LOG(u"[Dormivo] ProcessID =");
    DORMIVO_LOG(RuntimeFormat{szQueueName});
    DORMIVO_LOG(u"\n[Dormivo] +PowerStateMonitorThread...\r\n");

    MSGQUEUEOPTIONS readOptions = {sizeof(MSGQUEUEOPTIONS), 0, MONITOR_QUEUE_MAX_MESSAGES, MONITOR_QUEUE_MAX_MESSAGE, TRUE};
    MSGQUEUEOPTIONS writeOptions = {sizeof(MSGQUEUEOPTIONS), 0, MONITOR_QUEUE_MAX_MESSAGES, MONITOR_QUEUE_MAX_MESSAGE, FALSE};
    alignas(POWER_BROADCAST) BYTE buffer[MONITOR_READ_BUFFER];
    static_assert(sizeof buffer == 648, "three messages of 216 bytes");
    DWORD cbRead = 0;
    DWORD dwFlags = 0;

    // The thread works on its own handles; the globals name them for the stop sequence, and
    // are cleared only while they still name them.
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    HANDLE hNotification = nullptr;

    hRead = CreateMsgQueue(szQueueName, &readOptions);
    g_hPowerQueueRead.store(hRead);
    if (hRead == nullptr) {
        DORMIVO_LOG(u"[Dormivo] CreateMessageQueue R ERROR:%d\r\n", GetLastError());
        goto Ending;
    }
    hWrite = CreateMsgQueue(szQueueName, &writeOptions);
    g_hPowerQueueWrite.store(hWrite);
    if (hWrite == nullptr) {
        DORMIVO_LOG(u"[Dormivo] CreateMessageQueue W ERROR:%d\r\n", GetLastError());
        goto Ending;
    }
    hNotification = RequestPowerNotifications(hRead, PBT_TRANSITION);
    g_hPowerNotification.store(hNotification);
    if (hNotification == nullptr) {
        DORMIVO_LOG(u"[Dormivo] Check the Power handle(%d)\r\n", GetLastError());
        goto Ending;
    }
    SignalMonitorStarted();

    // Read loop.
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        cbRead = 0;
        if (!ReadMsgQueue(hRead, buffer, MONITOR_READ_BUFFER, &cbRead, INFINITE, &dwFlags)) {
            DORMIVO_LOG(u"[Dormivo] PowerStateMonitorThread: ReadMsgQueue: ERROR:%d\r\n", GetLastError());
            break;
        }
        if (HandlePowerMessage(pDormivo, buffer, cbRead)) break;
    }

    // Ending. Each object is closed before its global is cleared: a stop that ended this
    // thread by force meanwhile finds the global set and closes it (a second close of a
    // handle only fails).
    {
        const BOOL bStopped = StopPowerNotifications(hNotification);
        const DWORD dwError = GetLastError();
        ClearIfStill(g_hPowerNotification, hNotification);
        if (!bStopped && dwError != 0) {
            DORMIVO_LOG(u"[Dormivo] PowerStateMonitorThread: StopNotifications ERROR:%d\r\n", dwError);
        }
    }
Ending:
    if (hRead != nullptr) {
        CloseMsgQueue(hRead);
        ClearIfStill(g_hPowerQueueRead, hRead);
    }
    if (hWrite != nullptr) {
        CloseMsgQueue(hWrite);
        ClearIfStill(g_hPowerQueueWrite, hWrite);
    }
    DORMIVO_LOG(u"[Dormivo] -PowerStateMonitorThread...\r\n");
    SignalMonitorStarted();
    return 0;
}
