// The print call and the output of one log line, to the debugger and to the log file.
#include "Platform/Debug.h"
#include "Platform/ErrorText.h"
#include "Platform/Files.h"
#include "Tellix/TellixInternal.h"

namespace {

constexpr const WCHAR* kSeverityLetters[] = {u"R", u"I", u"W", u"E", u"F"};

// One line, in one of the four formats, to the outputs that OutputType selects. The file
// line always ends with its line feed, also when it is cut: the next line must begin a line
// of its own. Only the formatted characters are written, so the buffer needs no clearing.
template <typename... Args>
void WriteLine(TellixContext& ctx, WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    const WORD outputType = ctx.m_GlobalSetting.OutputType;
    if ((outputType & 1u) != 0) NKDbgPrintfW<Args...>(format, args...);
    if (ctx.m_hLogFile != INVALID_HANDLE_VALUE && (outputType & 2u) != 0) {
        WCHAR szLine[TELLIX_MESSAGE_CHARS + 1];
        const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
        bool truncated = false;
        std::size_t length = FormatWideV(szLine, TELLIX_MESSAGE_CHARS + 1, format.Text, packed, sizeof...(Args), &truncated);
        if (truncated && length > 0) szLine[length - 1] = u'\n';
        // The handle appends (CreateLogFile): the write itself goes to the end of the file, so
        // no seek comes first, and no other writer can slip in between a seek and the write.
        DWORD written = 0;
        WriteFile(ctx.m_hLogFile, szLine, static_cast<DWORD>(length * sizeof(WCHAR)), &written, nullptr);
    }
}

}  // namespace

BOOL EmitLogLine(TellixContext& ctx, LPCWSTR pszMessage) {
    const DWORD dwZoneId = ctx.m_dwZoneId;
    const DWORD dwSeverity = ctx.m_dwSeverity;
    const WCHAR* file = ctx.m_pszFile;
    const LONG nLine = ctx.m_dwLine;
    // Callers keep to zones below MAX_ZONE_ID and severities 0 to 4; anything else still
    // gives a line, with an empty zone column or a "?" letter, and never a read out of bounds.
    const WCHAR* letter = dwSeverity < 5 ? kSeverityLetters[dwSeverity] : u"?";
    const WCHAR* title = GetExeFileTitle();
    const WCHAR* zone = u"";
    bool withThread = false;
    if (dwZoneId < MAX_ZONE_ID) {
        zone = ctx.m_ZoneSettings[dwZoneId].ShortName;
        withThread = (ctx.m_ZoneSettings[dwZoneId].OutputEnable & 2u) != 0;
    }
    const DWORD dwThreadId = withThread ? GetCurrentThreadId() : 0;

    if (file == nullptr) {
        if (!withThread) {
            WriteLine(ctx, u"[A][%s][%s][%s]%s\n", letter, title, zone, pszMessage);
        } else {
            WriteLine(ctx, u"[A][%s][%s][%s][%u]%s\n", letter, title, zone, dwThreadId, pszMessage);
        }
    } else {
        if (!withThread) {
            WriteLine(ctx, u"[A][%s][%s][%s]%s#%d;%s\n", letter, title, zone, file, nLine, pszMessage);
        } else {
            WriteLine(ctx, u"[A][%s][%s][%s][%u]%s#%d;%s\n", letter, title, zone, dwThreadId, file, nLine, pszMessage);
        }
    }

    ctx.m_dwZoneId = 0;
    ctx.m_dwSeverity = 0;
    ctx.m_dwErrorCode = 0;
    ctx.m_pszFile = nullptr;
    ctx.m_dwLine = 0;
    LeaveCriticalSection(&ctx.m_csLock);
    return TRUE;
}

BOOL LogPrintV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    TellixContext* ctx = g_pLogger.load(std::memory_order_acquire);
    if (ctx == nullptr) return FALSE;
    WCHAR szMessage[TELLIX_MESSAGE_CHARS + 1];
    if (ctx->m_dwErrorCode != 0) {
        szMessage[0] = 0;
        if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ctx->m_dwErrorCode, 0, szMessage,
                           static_cast<DWORD>(TELLIX_MESSAGE_CHARS), nullptr) == 0) {
            szMessage[0] = 0;
        }
    } else {
        FormatWideV(szMessage, TELLIX_MESSAGE_CHARS + 1, pszFormat, args, count);
    }
    return EmitLogLine(*ctx, szMessage);
}
