// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger object, its zone table and the logging interface.
#include <cstring>

#include "dormivo/Debug.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"

std::atomic<TellixContext*> g_pLogger{nullptr};
std::atomic<int> g_nLoggerCallsEntering{0};

TellixContext::TellixContext()
    : m_hLogFile(INVALID_HANDLE_VALUE),
      m_GlobalSetting{0, 3, 1, 0},
      m_bInitialized(0),
      m_dwTimeOffset(0),
      m_dwZoneId(0),
      m_dwSeverity(0),
      m_dwErrorCode(0),
      m_pszFile(nullptr),
      m_dwLine(0) {
    InitializeCriticalSection(&m_csLock);
    // The one instance lives in zero-filled storage; a context a test builds gets the same start.
    std::memset(static_cast<void*>(m_ZoneSettings), 0, sizeof m_ZoneSettings);
    for (DWORD i = 0; i < MAX_ZONE_ID; ++i) {
        m_bZoneRegistered[i].store(0, std::memory_order_relaxed);
        m_ZoneSettings[i].OutputEnable = 1;
        m_ZoneSettings[i].Name[0] = 0;
    }
}

BOOL TellixContext::SetLogLocation(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile,
                                   LONG nLine) {
    EnterCriticalSection(&m_csLock);
    if (g_pLogger.load(std::memory_order_acquire) != this) {
        LeaveCriticalSection(&m_csLock);
        return FALSE;
    }
    m_dwZoneId = dwZoneId;
    m_dwSeverity = dwSeverity;
    m_dwErrorCode = dwErrorCode;
    m_dwLine = nLine;
    if (pszFile == nullptr) {
        m_pszFile = nullptr;
    } else {
        const WCHAR* slash = WStrRChr(pszFile, u'\\');
        m_pszFile = slash != nullptr ? slash + 1 : pszFile;
    }
    return TRUE;
}

BOOL TellixContext::RegisterZone(DWORD dwZoneId, LPCWSTR pszZoneName, LPCWSTR pszFile, LONG nLine) {
    if (pszZoneName == nullptr || pszFile == nullptr) {
        NKDbgPrintfW(u"[%s#%d][%d][%s]Zonename or Filename is NULL\n", pszFile, nLine, dwZoneId, pszZoneName);
        return FALSE;
    }
    if (dwZoneId >= MAX_ZONE_ID) {
        NKDbgPrintfW(u"[%s#%d][%d][%s]Tellix ZONEID exceed MAX_ZONE_ID\n", pszFile, nLine, dwZoneId, pszZoneName);
        return FALSE;
    }
    ZoneSetting& slot = m_ZoneSettings[dwZoneId];
    if (slot.Name[0] != 0) {
        const WCHAR* stored = slot.Name;
        NKDbgPrintfW(u"[%s#%d][%d][%s]Tellix SourcID %d already registered with name %s\n", pszFile, nLine,
                     dwZoneId, pszZoneName, dwZoneId, stored);
        return FALSE;
    }
    if (CreateZoneSetting(pszZoneName) != 0) {
        NKDbgPrintfW(u"[%s#%d][%d][%s]Create zone setting unsuccessfully\n", pszFile, nLine, dwZoneId, pszZoneName);
        return FALSE;
    }
    DWORD dwEnable = 1;
    DWORD dwThreshold = m_GlobalSetting.Severity;
    if (ReadZoneSetting(pszZoneName, &dwEnable, &dwThreshold) != 0) {
        NKDbgPrintfW(u"[%s#%d][%d][%s]Read zone setting unsuccessfully\n", pszFile, nLine, dwZoneId, pszZoneName);
        return FALSE;
    }
    slot.OutputEnable = dwEnable;
    slot.Severity = static_cast<WORD>(dwThreshold & 0xFFFFu);
    std::memset(slot.Name, 0, sizeof slot.Name);
    WStrCopy(slot.Name, TELLIX_ZONE_NAME_CHARS, pszZoneName);
    WStrCopy(slot.ShortName, TELLIX_ZONE_SHORT_NAME_CHARS, slot.Name);
    // Published last: the zone check reads the slot without a lock once it sees the flag.
    m_bZoneRegistered[dwZoneId].store(1, std::memory_order_release);
    return TRUE;
}

BOOL IsZoneEnabled(DWORD dwZoneId, DWORD dwSeverity) {
    const TellixContext* ctx = g_pLogger.load(std::memory_order_acquire);
    if (ctx == nullptr) return FALSE;
    if (dwZoneId >= MAX_ZONE_ID) return FALSE;
    if (ctx->m_bZoneRegistered[dwZoneId].load(std::memory_order_acquire) == 0) return FALSE;
    const ZoneSetting& slot = ctx->m_ZoneSettings[dwZoneId];
    if (static_cast<DWORD>(slot.Severity) > dwSeverity) return FALSE;
    if (!AnyOutputOn(ctx->m_GlobalSetting.OutputType)) return FALSE;
    if ((slot.OutputEnable & 1u) == 0) return FALSE;
    return TRUE;
}

BOOL SetLogLocation(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine) {
    // A thread that has been ended by force writes no further line: it stops here, before it
    // is counted or holds the lock.
    ParkIfTerminated();
    // Counted from before the pointer is read until the lock is entered (or the call gives
    // up), so that CloseLogger never deletes a lock that a caller is about to enter.
    const CountedLoggerCall call;
    TellixContext* ctx = call.Logger();
    return ctx != nullptr ? ctx->SetLogLocation(dwZoneId, dwSeverity, dwErrorCode, pszFile, nLine) : FALSE;
}

BOOL RegisterZone(DWORD dwZoneId, LPCWSTR pszZoneName, LPCWSTR pszFile, LONG nLine) {
    TellixContext* ctx = g_pLogger.load(std::memory_order_acquire);
    if (ctx == nullptr) {
        NKDbgPrintfW(u"[%s#%d][%d][%s]Initialize Tellix Failed ! \r\n", pszFile, nLine, dwZoneId, pszZoneName);
        return FALSE;
    }
    return ctx->RegisterZone(dwZoneId, pszZoneName, pszFile, nLine);
}
