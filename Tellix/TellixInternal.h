// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger's inside: the context record, its settings, and the steps of start-up, the
// registry settings and line output, declared here so that tests can run each one on a
// context of their own.
#pragma once

#include <atomic>
#include <cstddef>

#include "Platform/Project.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"
#include "dormivo/Types.h"
#include "dormivo/WideFormat.h"
#include "dormivo/Tellix.h"

// The logger object, and the pointer to it once it has started (null before, and for good
// when start-up failed). The library's static initialiser sets it from GetLoggerInstance.
// Atomic: the platform's registry-notification thread may already run when it is set.
// Inside the library only: a host logs through the four calls of dormivo/Tellix.h.
struct TellixContext;
extern std::atomic<TellixContext*> g_pLogger;
TellixContext* GetLoggerInstance();

inline constexpr std::size_t TELLIX_MESSAGE_CHARS = 1024;  // without the terminator
inline constexpr std::size_t TELLIX_PATH_CHARS = 260;      // with the terminator
inline constexpr std::size_t TELLIX_ZONE_NAME_CHARS = 32;
inline constexpr std::size_t TELLIX_ZONE_SHORT_NAME_CHARS = 9;
inline constexpr DWORD TELLIX_DAY_MS = 86400000u;

// The source name under which the logger registers its own zones.
inline constexpr WCHAR TELLIX_SOURCE_FILE[] = u"..\\Tellix\\Tellixer";

inline constexpr WCHAR TELLIX_PARENT_KEY[] = u"SOFTWARE\\ZNK\\";
inline constexpr WCHAR TELLIX_SETTINGS_KEY_NAME[] = u"Tellixer";
inline constexpr WCHAR TELLIX_SETTINGS_KEY[] = u"SOFTWARE\\ZNK\\Tellixer";
inline constexpr WCHAR TELLIX_ZONE_KEY_NAME[] = u"Zone";
inline constexpr WCHAR TELLIX_ZONE_KEY[] = u"SOFTWARE\\ZNK\\Tellixer\\Zone";
inline constexpr WCHAR TELLIX_LOG_FOLDER[] = u"\\Tellixer";

struct GlobalSetting {
    WORD FileMode;
    WORD Severity;
    WORD OutputType;
    WORD TimeFormat;  // read from the registry and never used: the lines have one time format (kept as the device has it)
};

// The bits of OutputType, each an output of the log lines. Any value but 0 keeps the zones
// on, also one with neither bit (its lines then go nowhere).
inline constexpr WORD TELLIX_OUTPUT_DEBUGGER = 0x1;
inline constexpr WORD TELLIX_OUTPUT_FILE = 0x2;

// Where a log line goes: every output choice of the logger is made here.
struct TellixOutputs {
    bool Debugger;
    bool File;
};
inline TellixOutputs ChooseOutputs(WORD wOutputType, bool bLogFileOpen) {
    return {(wOutputType & TELLIX_OUTPUT_DEBUGGER) != 0, bLogFileOpen && (wOutputType & TELLIX_OUTPUT_FILE) != 0};
}
// Whether start-up makes the log file.
inline bool WantsLogFile(WORD wOutputType) { return (wOutputType & TELLIX_OUTPUT_FILE) != 0; }
// Whether the zone check lets any line through.
inline bool AnyOutputOn(WORD wOutputType) { return wOutputType != 0; }

struct ZoneSetting {
    DWORD OutputEnable;
    WORD Severity;
    WCHAR Name[TELLIX_ZONE_NAME_CHARS];
    WCHAR ShortName[TELLIX_ZONE_SHORT_NAME_CHARS];
};

struct TellixContext {
    TellixContext();
    ~TellixContext() = default;
    TellixContext(const TellixContext&) = delete;
    TellixContext& operator=(const TellixContext&) = delete;

    // Takes the lock and stores the location; FALSE (and no lock held) when this context is
    // no longer the started logger, so a call that comes after CloseLogger is refused.
    BOOL SetLogLocation(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine);
    BOOL RegisterZone(DWORD dwZoneId, LPCWSTR pszZoneName, LPCWSTR pszFile, LONG nLine);

    HANDLE m_hLogFile;
    // The log file resolved once (CreateLogFile), for the lines' writes; let go of where the
    // handle is closed (CloseLogFile). Changed only while no line can be written.
    Platform::FileWriter m_LogWriter;
    GlobalSetting m_GlobalSetting;
    CRITICAL_SECTION m_csLock;
    // Written once by registration (the slot first, the flag last) and read without a lock
    // by the zone check.
    std::atomic<DWORD> m_bZoneRegistered[MAX_ZONE_ID];
    ZoneSetting m_ZoneSettings[MAX_ZONE_ID];
    DWORD m_bInitialized;
    DWORD m_dwTimeOffset;
    DWORD m_dwZoneId;
    DWORD m_dwSeverity;
    DWORD m_dwErrorCode;
    LPCWSTR m_pszFile;
    LONG m_dwLine;
};

// Holds the logger lock for a scope: left on every way out, exceptions included.
class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CRITICAL_SECTION* cs) : m_pcs(cs) { EnterCriticalSection(m_pcs); }
    ~CriticalSectionGuard() { LeaveCriticalSection(m_pcs); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CRITICAL_SECTION* m_pcs;
};

// Registry settings. Results: 0 success, 1 failure.
DWORD GetRegDword(HKEY hRoot, LPCWSTR pszKeyPath, LPCWSTR pszValueName, DWORD* pdwValue);
DWORD SetRegDword(HKEY hKey, LPCWSTR pszValueName, DWORD dwValue);
void ReadGlobalSetting(LPCWSTR pszKeyPath, GlobalSetting* pSetting);
DWORD ReadZoneSetting(LPCWSTR pszZoneName, DWORD* pdwEnable, DWORD* pdwSeverity);
DWORD CreateGlobalSetting();
DWORD CreateZoneSetting(LPCWSTR pszZoneName);

BOOL LogRegistryDiagV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count);
template <typename... Args>
BOOL LogRegistryDiag(WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    return LogRegistryDiagV(format.Text, packed, sizeof...(Args));
}

// The program's file name without folders and extension ("dormivo-host"); a path without
// a backslash gives the whole path up to its last dot. Always terminated in cch characters.
void GetProgramTitle(LPCWSTR pszPath, WCHAR* pszTitle, std::size_t cch);

// Start-up, log file and shutdown.
DWORD StartLogger(TellixContext& ctx);
// The cached exe title, in a buffer of TELLIX_PATH_CHARS characters.
LPCWSTR GetExeFileTitle();
// The exe title of an executable path: empty when the path has no backslash; a name of
// more than 8 characters becomes its first six and two hex digits of its code-unit sum.
// pszTitle holds TELLIX_PATH_CHARS characters.
void ComputeExeFileTitle(LPCWSTR pszPath, WCHAR* pszTitle);
// Forgets the cached exe title (tests change the executable's path between checks).
void ResetExeFileTitle();
DWORD GetExeVersionInfo(WORD version[4]);
BOOL CreateLogFile(TellixContext& ctx, LPCWSTR pszPath);
// Closes the log file (its writer and its handle), when one is open.
void CloseLogFile(TellixContext& ctx);
DWORD WriteExeInfo(TellixContext& ctx);
DWORD ComputeTimeBase(TellixContext& ctx);
DWORD GetLogTime(const TellixContext& ctx, SYSTEMTIME* pTime);
// Closes the given context: refuses later calls, flushes and closes its file, deletes its
// lock. CloseLogger does this for the one instance that GetLoggerInstance built.
void CloseLoggerContext(TellixContext& ctx);
void CloseLogger();

DWORD LogInternalV(const TellixContext& ctx, LPCWSTR pszFormat, const FormatArg* args, std::size_t count);
template <typename... Args>
DWORD LogInternal(const TellixContext& ctx, WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    return LogInternalV(ctx, format.Text, packed, sizeof...(Args));
}

// Line output: writes the line of the stored location, clears it and leaves the lock.
BOOL EmitLogLine(TellixContext& ctx, LPCWSTR pszMessage);

// Threads between their check of g_pLogger and their entry into the lock (or the end of
// their line's outputs); CloseLogger waits for them before it closes the file and deletes
// the lock.
extern std::atomic<int> g_nLoggerCallsEntering;

// One logger call counted in g_nLoggerCallsEntering for as long as it lives, the logger read
// once counted. Sequentially consistent: CloseLogger clears the pointer and then reads the
// count, a call counts and then reads the pointer, and one of the two must see the other.
class CountedLoggerCall {
  public:
    CountedLoggerCall() {
        g_nLoggerCallsEntering.fetch_add(1, std::memory_order_seq_cst);
        logger_ = g_pLogger.load(std::memory_order_seq_cst);
    }
    ~CountedLoggerCall() { g_nLoggerCallsEntering.fetch_sub(1, std::memory_order_seq_cst); }
    CountedLoggerCall(const CountedLoggerCall&) = delete;
    CountedLoggerCall& operator=(const CountedLoggerCall&) = delete;

    TellixContext* Logger() const { return logger_; }

  private:
    TellixContext* logger_;
};
