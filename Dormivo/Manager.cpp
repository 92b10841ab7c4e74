// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The manager object CDormivo and the power-state method: the host's record, the method
// object, and the three power operations that the monitor thread calls.
#include <mutex>
#include <new>

#include "Dormivo/DormivoInternal.h"
#include "dormivo/Kernel.h"
#include "Platform/Memory.h"
#include "dormivo/RegistryNotify.h"
#include "Runtime/ModuleEntry.h"

CDormivo* GetDormivo() { return Runtime::ModuleObject<CDormivo>::Instance().Get(); }

// ---------------------------------------------------------------------------------------
// Storing the record and starting the monitor

void CDormivo::SetPowerStateStruct(const PowerStateStruct* pPowerStateStruct) {
    std::lock_guard<std::recursive_mutex> lock(m_StateLock);
    if (pPowerStateStruct == nullptr) {
        DORMIVO_LOG(u"CDormivo::pPowerStateStruct = NULL\n");
        return;
    }
    DropMethod();
    m_PowerStateStruct.pContext = pPowerStateStruct->pContext;
    m_PowerStateStruct.dwMethod = pPowerStateStruct->dwMethod;
    m_PowerStateStruct.pfnChangeState = pPowerStateStruct->pfnChangeState;
    m_PowerStateStruct.pParam = pPowerStateStruct->pParam;
}

void CDormivo::StartPowerStateMonitor() {
    std::lock_guard<std::recursive_mutex> lock(m_StateLock);
    if (m_PowerStateStruct.pfnChangeState == nullptr || m_PowerStateStruct.pParam == nullptr) {
        DORMIVO_LOG(u"CDormivo::m_PowerStateStruct = NULL\n");
        return;
    }
    switch (m_PowerStateStruct.dwMethod) {
    case 0:
        // A null record keeps the method object of an earlier record: replace it, not leak it.
        DropMethod();
        m_pPowerStateMethod = MethodRef::Adopt(new (std::nothrow) CBasePowerStateMethod1());
        break;
    case 1:
    case 2:
        break;
    default:
        return;
    }
    if (g_hMonitorThread.load() == nullptr) {
        BeginMonitorStart();
        const HANDLE hThread = CreateThread(nullptr, 0, PowerStateMonitorThread, this, 0, nullptr);
        g_hMonitorThread.store(hThread);
        if (hThread == nullptr) {
            DORMIVO_LOG(u"CDormivo::Create power state monitor thread fail!\r\n");
        } else {
            WaitMonitorStarted();
        }
    }
    m_dwA2DPState.store(CBasePowerStateMethod::IsA2DPConnected() == 1 ? BTSF_A2DP_CONNECTED : 0);
}

// ---------------------------------------------------------------------------------------
// Power operations (monitor thread)

CDormivo::StateSnapshot CDormivo::TakeSnapshot() {
    std::lock_guard<std::recursive_mutex> lock(m_StateLock);
    return StateSnapshot{m_PowerStateStruct, MethodRef::Share(m_pPowerStateMethod.Get())};
}

void CDormivo::DropMethod() {
    std::lock_guard<std::recursive_mutex> lock(m_StateLock);
    m_pPowerStateMethod.Reset();
}

// Each operation works on a snapshot and calls out with no lock held: the host's callback may
// run for as long as it likes while InitDormivo replaces the record.

void CDormivo::ToggleState() {
    const StateSnapshot state = TakeSnapshot();
    if (state.Record.pfnChangeState == nullptr) {
        DORMIVO_LOG(u"CDormivo::m_PowerStateStruct = NULL\n");
        return;
    }
    DORMIVO_LOG(u"CDormivo::pfnChangeState = TOGGLE_STATE\n");
    CallOut([&] { state.Record.pfnChangeState(state.Record.pContext, TOGGLE_STATE); });
}

bool CDormivo::CanActOn(const StateSnapshot& state) {
    if (state.pMethod == nullptr) {
        DORMIVO_LOG(u"CDormivo::m_pPowerStateMethod = NULL\n");
        return false;
    }
    if (state.Record.pfnChangeState == nullptr || state.Record.pParam == nullptr) {
        DORMIVO_LOG(u"CDormivo::m_PowerStateStruct = NULL\n");
        return false;
    }
    return true;
}

void CDormivo::UntoggleState() {
    {
        const StateSnapshot state = TakeSnapshot();
        if (!CanActOn(state)) return;
        DORMIVO_LOG(u"CDormivo::pfnChangeState = UNTOGGLE_STATE\n");
        CallOut([&] { state.Record.pfnChangeState(state.Record.pContext, UNTOGGLE_STATE); });
    }
    // The callback may have called InitDormivo and replaced (or dropped) the method object:
    // take it afresh.
    const StateSnapshot after = TakeSnapshot();
    if (after.pMethod != nullptr) after.pMethod->DoResume(&after.Record);
}

void CDormivo::HandleUnattended() {
    const StateSnapshot state = TakeSnapshot();
    if (!CanActOn(state)) return;
    state.pMethod->DoUnattended(&state.Record);
}

CDormivo::~CDormivo() {
    DropMethod();
    if (m_hBluetoothNotify != nullptr) {
        RegistryCloseNotification(m_hBluetoothNotify);
        m_hBluetoothNotify = nullptr;
    }
    if (m_hHeadSetNotify != nullptr) {
        RegistryCloseNotification(m_hHeadSetNotify);
        m_hHeadSetNotify = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Power-state method

void* CBasePowerStateMethod::operator new(std::size_t cb, const std::nothrow_t&) noexcept {
    return PlatformAllocNothrow(cb);
}

void CBasePowerStateMethod::operator delete(void* p) noexcept { PlatformFree(p); }

void CBasePowerStateMethod::operator delete(void* p, const std::nothrow_t&) noexcept { PlatformFree(p); }

void CBasePowerStateMethod1::DoSuspend(const PowerStateStruct* pPowerStateStruct) {
    if (pPowerStateStruct->pfnChangeState != nullptr) {
        DORMIVO_LOG(u"CBasePowerStateMethod1::DoSuspend\n");
    }
}

void CBasePowerStateMethod1::DoUnattended(const PowerStateStruct* pPowerStateStruct) {
    if (pPowerStateStruct->pfnChangeState == nullptr || pPowerStateStruct->pParam == nullptr) return;
    m_bUnattended = TRUE;
    DORMIVO_LOG(u"CBasePowerStateMethod1::DoUnattended\n");
    if (m_dwState != -1) return;
    if (IsHeadSetConnected() != 0) return;
    if (IsA2DPConnected() != 0) return;
    if (IsUnattendedNotPauseEnabled() != 0) return;
    CallOut([&] { pPowerStateStruct->pfnChangeState(pPowerStateStruct->pContext, PAUSE_STATE); });
}

void CBasePowerStateMethod1::DoResume(const PowerStateStruct* pPowerStateStruct) {
    if (pPowerStateStruct->pfnChangeState != nullptr && m_bUnattended == TRUE) m_bUnattended = FALSE;
}
