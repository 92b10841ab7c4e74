// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Logger start-up, the exe title, the log file and its header, the clock, the logger's own
// diagnostics and shutdown.
#include <bit>
#include <cstring>
#include <new>
#include <thread>

#include "dormivo/Debug.h"
#include "dormivo/Files.h"
#include "dormivo/Loader.h"
#include "Platform/Memory.h"
#include "dormivo/Version.h"
#include "Runtime/ModuleEntry.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"

static_assert(std::endian::native == std::endian::little, "the log file is written as UTF-16LE from memory");

namespace {

WCHAR g_szExeTitle[TELLIX_PATH_CHARS];

// The one context: zero-filled static storage, built on the first call of GetLoggerInstance.
alignas(TellixContext) unsigned char g_LoggerStorage[sizeof(TellixContext)];
bool g_bLoggerConstructed;

TellixContext* LoggerStorage() { return std::launder(reinterpret_cast<TellixContext*>(g_LoggerStorage)); }

struct LocalClock {
    int Hour, Minute, Second;
};

LocalClock LocalHms() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return {st.wHour, st.wMinute, st.wSecond};
}

}  // namespace

void ComputeExeFileTitle(LPCWSTR pszPath, WCHAR* pszTitle) {
    pszTitle[0] = 0;
    const WCHAR* slash = WStrRChr(pszPath, u'\\');
    if (slash == nullptr) return;
    const WCHAR* start = slash + 1;
    const WCHAR* dot = WStrRChr(start, u'.');
    std::size_t length = dot != nullptr ? static_cast<std::size_t>(dot - start) : WStrLen(start);
    if (length > TELLIX_PATH_CHARS - 1) length = TELLIX_PATH_CHARS - 1;
    if (length <= 8) {
        WStrCopy(pszTitle, length + 1, start);
        return;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += start[i];
    WCHAR szHead[7];
    WStrCopy(szHead, sizeof szHead / sizeof szHead[0], start);
    const WCHAR* head = szHead;
    FormatWide(pszTitle, TELLIX_PATH_CHARS, u"%s%02X", head, sum & 0xFFu);
}

void ResetExeFileTitle() { g_szExeTitle[0] = 0; }

LPCWSTR GetExeFileTitle() {
    if (g_szExeTitle[0] != 0) return g_szExeTitle;
    WCHAR szPath[TELLIX_PATH_CHARS] = {};
    if (GetModuleFileNameW(nullptr, szPath, TELLIX_PATH_CHARS) == 0) {
        const LocalClock t = LocalHms();
        NKDbgPrintfW(u"[%02d:%02d:%02d][Tellix]Failed to GetModuleFileName in GetExeFileTitle\n", t.Hour, t.Minute,
                     t.Second);
        return g_szExeTitle;
    }
    szPath[TELLIX_PATH_CHARS - 1] = 0;
    ComputeExeFileTitle(szPath, g_szExeTitle);
    return g_szExeTitle;
}

DWORD GetExeVersionInfo(WORD version[4]) {
    WCHAR szPath[TELLIX_PATH_CHARS] = {};
    if (GetModuleFileNameW(nullptr, szPath, TELLIX_PATH_CHARS) == 0) {
        const LocalClock t = LocalHms();
        NKDbgPrintfW(u"[%02d:%02d:%02d][Tellix]Failed to GetModuleFileName in GetExeVersionInfo\n", t.Hour, t.Minute,
                     t.Second);
        return 0;
    }
    szPath[TELLIX_PATH_CHARS - 1] = 0;
    const WCHAR* path = szPath;
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (dwSize == 0) return 0;
    void* pBlock = PlatformAllocNothrow(dwSize);
    if (pBlock == nullptr) return 0;  // treated as a program without a version
    DWORD result = 0;
    void* pValue = nullptr;
    UINT cbValue = 0;
    if (!GetFileVersionInfoW(szPath, dwHandle, dwSize, pBlock)) {
        const LocalClock t = LocalHms();
        NKDbgPrintfW(u"[%02d:%02d:%02d][Tellix]Failed to GetFileVersionInfo from %s\n", t.Hour, t.Minute, t.Second,
                     path);
    } else if (!VerQueryValueW(pBlock, u"\\", &pValue, &cbValue) || pValue == nullptr ||
               cbValue < sizeof(VS_FIXEDFILEINFO)) {
        const LocalClock t = LocalHms();
        NKDbgPrintfW(u"[%02d:%02d:%02d][Tellix]Failed to VerQueryValue from %s\n", t.Hour, t.Minute, t.Second, path);
    } else {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, pValue, sizeof info);
        version[0] = static_cast<WORD>(info.dwFileVersionMS >> 16);
        version[1] = static_cast<WORD>(info.dwFileVersionMS & 0xFFFFu);
        version[2] = static_cast<WORD>(info.dwFileVersionLS >> 16);
        version[3] = static_cast<WORD>(info.dwFileVersionLS & 0xFFFFu);
        result = 1;
    }
    PlatformFree(pBlock);
    return result;
}

void CloseLogFile(TellixContext& ctx) {
    ctx.m_LogWriter.Close();
    if (ctx.m_hLogFile != INVALID_HANDLE_VALUE) {
        CloseHandle(ctx.m_hLogFile);
        ctx.m_hLogFile = INVALID_HANDLE_VALUE;
    }
}

BOOL CreateLogFile(TellixContext& ctx, LPCWSTR pszPath) {
    CloseLogFile(ctx);
    if (ctx.m_GlobalSetting.FileMode == 0) DeleteFileW(pszPath);
    // Opened for appending: each line lands whole at the end of the file, also while another
    // program with the same title (another process) writes the same log.
    ctx.m_hLogFile = CreateFileW(pszPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // Resolved once here, so that a line's write looks no handle up.
    if (ctx.m_hLogFile == INVALID_HANDLE_VALUE || !ctx.m_LogWriter.Open(ctx.m_hLogFile)) {
        CloseLogFile(ctx);
        LogInternal(ctx, u"Failed to create log file %s\n", pszPath);
        return FALSE;
    }
    if (GetFileSize(ctx.m_hLogFile, nullptr) == 0) {
        const WCHAR bom = 0xFEFF;
        DWORD written = 0;
        WriteFile(ctx.m_hLogFile, &bom, sizeof bom, &written, nullptr);
    }
    SetFilePointer(ctx.m_hLogFile, 0, nullptr, FILE_END);
    return TRUE;
}

DWORD WriteExeInfo(TellixContext& ctx) {
    const LocalClock t = LocalHms();
    LPCWSTR title = GetExeFileTitle();
    if (ctx.m_hLogFile == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(u"[%02d:%02d:%02d][%s.exe][Tellix]File handle is invalid in WriteExeInfo\n", t.Hour, t.Minute,
                     t.Second, title);
        return 0;
    }
    WORD version[4] = {0, 0, 0, 0};
    WCHAR szLine[TELLIX_MESSAGE_CHARS + 1];
    std::size_t length = 0;
    if (GetExeVersionInfo(version) == 1) {
        length = FormatWide(szLine, TELLIX_MESSAGE_CHARS + 1, u"[%02d:%02d:%02d][%s.exe][Version : %d.%d.%d.%d]\r\n",
                            t.Hour, t.Minute, t.Second, title, version[0], version[1], version[2], version[3]);
    } else {
        length = FormatWide(szLine, TELLIX_MESSAGE_CHARS + 1, u"[%02d:%02d:%02d][%s.exe]\r\n", t.Hour, t.Minute,
                            t.Second, title);
    }
    DWORD written = 0;
    WriteFile(ctx.m_hLogFile, szLine, static_cast<DWORD>(length * sizeof(WCHAR)), &written, nullptr);
    const WCHAR* line = szLine;
    NKDbgPrintfW(u"%s", line);
    return 1;
}

DWORD ComputeTimeBase(TellixContext& ctx) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const DWORD dwTicks = GetTickCount();
    const DWORD L = ((static_cast<DWORD>(st.wHour) * 60u + st.wMinute) * 60u + st.wSecond) * 1000u;
    const DWORD T = dwTicks % TELLIX_DAY_MS;
    ctx.m_dwTimeOffset = L >= T ? L - T : L - T + TELLIX_DAY_MS;
    return 1;
}

DWORD GetLogTime(const TellixContext& ctx, SYSTEMTIME* pTime) {
    const DWORD t = (GetTickCount() + ctx.m_dwTimeOffset) % TELLIX_DAY_MS;
    pTime->wHour = static_cast<WORD>(t / 3600000u);
    pTime->wMinute = static_cast<WORD>((t / 60000u) % 60u);
    pTime->wSecond = static_cast<WORD>((t / 1000u) % 60u);
    pTime->wMilliseconds = static_cast<WORD>(t % 1000u);
    return 1;
}

DWORD LogInternalV(const TellixContext& ctx, LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    WCHAR szMessage[TELLIX_MESSAGE_CHARS + 1];
    FormatWideV(szMessage, TELLIX_MESSAGE_CHARS + 1, pszFormat, args, count);
    const WCHAR* message = szMessage;
    const DWORD dwThreadId = GetCurrentThreadId();
    SYSTEMTIME st{};
    GetLogTime(ctx, &st);
    LPCWSTR title = GetExeFileTitle();
    NKDbgPrintfW(u"[%02d:%02d:%02d:%03d][%s.exe][%u]%s\n", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, title,
                 dwThreadId, message);
    return 1;
}

DWORD StartLogger(TellixContext& ctx) {
    CriticalSectionGuard guard(&ctx.m_csLock);
    // A first start makes the settings key with its defaults in one write batch (committed
    // before its lines are written, in CreateGlobalSetting) and the built-in zones' keys in a
    // second: two durable writes instead of one per value, and another program starting
    // meanwhile sees each whole or not at all.
    if (CreateGlobalSetting() != 0) {
        LogInternal(ctx, u"Create global setting in registry unsuccessfully");
        return 0;
    }
    ReadGlobalSetting(TELLIX_SETTINGS_KEY, &ctx.m_GlobalSetting);
    WCHAR szProgramKey[TELLIX_PATH_CHARS];
    WStrCopy(szProgramKey, TELLIX_PATH_CHARS, TELLIX_SETTINGS_KEY);
    WStrAppend(szProgramKey, TELLIX_PATH_CHARS, u"\\");
    WStrAppend(szProgramKey, TELLIX_PATH_CHARS, GetExeFileTitle());
    ReadGlobalSetting(szProgramKey, &ctx.m_GlobalSetting);

    if (WantsLogFile(ctx.m_GlobalSetting.OutputType)) {
        LPCWSTR title = GetExeFileTitle();
        if (title[0] == 0) {
            LogInternal(ctx, u"Failed to get exe file title, cannot create log file\n");
            return 0;
        }
        // The folder "\Tellixer\" (as the diagnostic names it) and the path in it. The folder
        // is looked at and made without its final backslash, so that a file of its name counts
        // as existing.
        WCHAR szFolder[TELLIX_PATH_CHARS];
        WStrCopy(szFolder, TELLIX_PATH_CHARS, TELLIX_LOG_FOLDER);
        WStrAppend(szFolder, TELLIX_PATH_CHARS, u"\\");
        WCHAR szLogPath[TELLIX_PATH_CHARS];
        WStrCopy(szLogPath, TELLIX_PATH_CHARS, szFolder);
        WStrAppend(szLogPath, TELLIX_PATH_CHARS, title);
        WStrAppend(szLogPath, TELLIX_PATH_CHARS, u".log");
        const WCHAR* folder = szFolder;
        if (GetFileAttributesW(TELLIX_LOG_FOLDER) == INVALID_FILE_ATTRIBUTES &&
            !CreateDirectoryW(TELLIX_LOG_FOLDER, nullptr)) {
            LogInternal(ctx, u"Create the log foder %s unsuccessfully\n", folder);
            return 0;
        }
        if (!CreateLogFile(ctx, szLogPath)) {
            const WCHAR* logPath = szLogPath;
            LogInternal(ctx, u"Create the log file %s unsuccessfully\n", logPath);
            return 0;
        }
        WriteExeInfo(ctx);
    }

    struct BuiltInZone {
        DWORD Id;
        const WCHAR* Name;
        const WCHAR* Failure;
    };
    static constexpr BuiltInZone kZones[] = {
        {1, u"Tellix", u"Create zone setting for Tellix unsuccessfully\n"},
        {2, u"Win32", u"Create zone setting for Win32 unsuccessfully\n"},
        {65, u"DefaultZone", u"Create zone setting for DefaultZone unsuccessfully\n"},
    };
    // Only on a first start (the first zone's key is not there yet): a later one may find a
    // zone key that another program is making and wait for it, which it must not do while
    // holding the registry's write lock.
    WCHAR szFirstZoneKey[TELLIX_PATH_CHARS];
    WStrCopy(szFirstZoneKey, TELLIX_PATH_CHARS, TELLIX_ZONE_KEY);
    WStrAppend(szFirstZoneKey, TELLIX_PATH_CHARS, u"\\");
    WStrAppend(szFirstZoneKey, TELLIX_PATH_CHARS, kZones[0].Name);
    Platform::RegistryWriteBatch zoneBatch(HKEY_LOCAL_MACHINE, szFirstZoneKey);
    for (const BuiltInZone& zone : kZones) {
        if (!ctx.RegisterZone(zone.Id, zone.Name, TELLIX_SOURCE_FILE, __LINE__)) {
            LogInternal(ctx, u"%s", zone.Failure);
            return 0;
        }
    }
    // Rolled back, the zone keys were not made: as when the first one cannot be written.
    if (zoneBatch.Close() != ERROR_SUCCESS) {
        LogInternal(ctx, u"%s", kZones[0].Failure);
        return 0;
    }

    ComputeTimeBase(ctx);
    ctx.m_bInitialized = 1;
    return 1;
}

TellixContext* GetLoggerInstance() {
    if (!g_bLoggerConstructed) {
        ::new (static_cast<void*>(g_LoggerStorage)) TellixContext();
        g_bLoggerConstructed = true;
        Runtime::RegisterExitRoutine(&CloseLogger);
    }
    TellixContext* ctx = LoggerStorage();
    if (ctx->m_bInitialized == 0 && StartLogger(*ctx) == 0) return nullptr;
    return ctx;
}

void CloseLoggerContext(TellixContext& ctx) {
    {
        CriticalSectionGuard guard(&ctx.m_csLock);
        // From here on every logging call is refused; a line of the older pair of calls in
        // progress has already finished.
        TellixContext* expected = &ctx;
        g_pLogger.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    }
    // A caller that read the pointer before it was cleared finishes its line (a line written
    // outside the lock) or enters the lock, sees it gone and leaves; only then may the file
    // and the lock go, and every line written is in the file before it is flushed.
    while (g_nLoggerCallsEntering.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    {
        CriticalSectionGuard guard(&ctx.m_csLock);
        if (ctx.m_hLogFile != INVALID_HANDLE_VALUE) FlushFileBuffers(ctx.m_hLogFile);
        CloseLogFile(ctx);
    }
    DeleteCriticalSection(&ctx.m_csLock);
}

void CloseLogger() {
    if (g_bLoggerConstructed) CloseLoggerContext(*LoggerStorage());
}
