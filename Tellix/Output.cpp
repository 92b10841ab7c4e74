// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The print call and the output of one log line, to the debugger and to the log file.
//
// A line is composed once, in one buffer, and both outputs take it from there: the prefix of
// the line's format, then the message (formatted straight into its place, or the system's
// text for the location's error code), then the line feed. The four formats of a line:
//   no file, no thread id   "[A][%s][%s][%s]%s\n"          letter, title, zone, message
//   no file, thread id      "[A][%s][%s][%s][%u]%s\n"      letter, title, zone, thread, message
//   file, no thread id      "[A][%s][%s][%s]%s#%d;%s\n"    letter, title, zone, file, line, message
//   file, thread id         "[A][%s][%s][%s][%u]%s#%d;%s\n"
// The debugger gets the whole line; the file gets at most TELLIX_MESSAGE_CHARS characters of
// it, and a cut file line still ends with its line feed, so the next line begins a line of
// its own.
#include <cstring>

#include "dormivo/Debug.h"
#include "dormivo/ErrorText.h"
#include "dormivo/Files.h"
#include "Tellix/TellixInternal.h"

namespace {

constexpr WCHAR kSeverityLetters[] = u"RIWEF";

// The line buffer holds what the debugger output takes whole: the prefix (whose source name
// is the caller's), a message of TELLIX_MESSAGE_CHARS characters, the line feed.
constexpr std::size_t kLineChars = DEBUG_LINE_CHARS;

// Appends to the line, always leaving room for the line feed and the terminator.
class LineComposer {
public:
    explicit LineComposer(WCHAR* line) : line_(line), next_(line) {}

    // The columns' texts are short (a title and a zone name of at most 8 characters).
    void Append(const WCHAR* text) {
        WCHAR* to = next_;
        WCHAR* const limit = line_ + kRoom;
        while (*text != 0 && to < limit) *to++ = *text++;
        next_ = to;
    }
    // A column of at most 8 characters from a buffer that holds at least 9 (the exe title's,
    // a zone's short name): its first 8 are copied and looked at in one block.
    void AppendColumn(const WCHAR* text) {
        using Block = std::uint16_t __attribute__((vector_size(16)));
        using Mask = std::int16_t __attribute__((vector_size(16)));
        if (next_ + 8 > line_ + kRoom) return Append(text);
        Block block;
        std::memcpy(&block, text, sizeof block);
        const Mask zero = block == 0;
        std::uint64_t halves[2];
        std::memcpy(halves, &zero, sizeof halves);
        std::memcpy(next_, &block, sizeof block);
        if (halves[0] != 0) {
            next_ += __builtin_ctzll(halves[0]) / 16;
        } else if (halves[1] != 0) {
            next_ += 4 + __builtin_ctzll(halves[1]) / 16;
        } else if (text[8] == 0) {
            next_ += 8;
        } else {
            Append(text);  // longer than a column: written in full
        }
    }
    void Put(WCHAR c) {
        if (next_ < line_ + kRoom) *next_++ = c;
    }
    template <std::size_t N>
    void Literal(const WCHAR (&text)[N]) {
        if (next_ + (N - 1) > line_ + kRoom) return Append(text);
        std::memcpy(next_, text, (N - 1) * sizeof(WCHAR));
        next_ += N - 1;
    }
    void AppendDecimal(std::uint32_t magnitude, bool negative) {
        WCHAR digits[12];
        WCHAR* first = digits + sizeof digits / sizeof digits[0] - 1;
        *first = 0;
        do {
            *--first = static_cast<WCHAR>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) *--first = u'-';
        Append(first);
    }
    void AppendUnsigned(DWORD value) { AppendDecimal(value, false); }
    void AppendSigned(LONG value) {
        const bool negative = value < 0;
        AppendDecimal(negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value), negative);
    }

    // Where the message goes, and how many characters (terminator included) it may take:
    // TELLIX_MESSAGE_CHARS, or what is left in front of the line feed.
    WCHAR* MessageStart() const { return next_; }
    std::size_t MessageCapacity() const {
        const std::size_t left = static_cast<std::size_t>(line_ + kRoom - next_) + 1;
        return left < TELLIX_MESSAGE_CHARS + 1 ? left : TELLIX_MESSAGE_CHARS + 1;
    }
    void MessageWritten(std::size_t chars) { next_ += chars; }

    std::size_t Finish() {
        *next_++ = u'\n';
        *next_ = 0;
        return static_cast<std::size_t>(next_ - line_);
    }

private:
    static constexpr std::size_t kRoom = kLineChars - 2;  // characters in front of "\n" and 0
    WCHAR* line_;
    WCHAR* next_;
};

// Steps 1 and 2 of the line: the location's columns, in the format its file and its zone's
// thread bit choose.
void ComposePrefix(const TellixContext& ctx, LineComposer& line) {
    const DWORD dwZoneId = ctx.m_dwZoneId;
    const DWORD dwSeverity = ctx.m_dwSeverity;
    // Callers keep to zones below MAX_ZONE_ID and severities 0 to 4; anything else still
    // gives a line, with an empty zone column or a "?" letter, and never a read out of bounds.
    static constexpr WCHAR kNoZone[TELLIX_ZONE_SHORT_NAME_CHARS] = {};
    const WCHAR* zone = kNoZone;
    bool withThread = false;
    if (dwZoneId < MAX_ZONE_ID) {
        zone = ctx.m_ZoneSettings[dwZoneId].ShortName;
        withThread = (ctx.m_ZoneSettings[dwZoneId].OutputEnable & 2u) != 0;
    }
    line.Literal(u"[A][");
    line.Put(dwSeverity < 5 ? kSeverityLetters[dwSeverity] : u'?');
    line.Literal(u"][");
    line.AppendColumn(GetExeFileTitle());
    line.Literal(u"][");
    line.AppendColumn(zone);
    line.Literal(u"]");
    if (withThread) {
        line.Literal(u"[");
        line.AppendUnsigned(GetCurrentThreadId());
        line.Literal(u"]");
    }
    if (ctx.m_pszFile != nullptr) {
        line.Append(ctx.m_pszFile);
        line.Literal(u"#");
        line.AppendSigned(ctx.m_dwLine);
        line.Literal(u";");
    }
}

// Steps 3 to 6: the outputs OutputType selects, then the location cleared and the lock left.
BOOL WriteLineAndLeave(TellixContext& ctx, WCHAR* line, std::size_t length) {
    const TellixOutputs outputs = ChooseOutputs(ctx.m_GlobalSetting.OutputType, ctx.m_hLogFile != INVALID_HANDLE_VALUE);
    if (outputs.Debugger) OutputDebugLine(line, length);
    if (outputs.File) {
        if (length > TELLIX_MESSAGE_CHARS) {
            length = TELLIX_MESSAGE_CHARS;
            line[length - 1] = u'\n';
        }
        // The handle appends (CreateLogFile): the write itself goes to the end of the file, so
        // no seek comes first, and no other writer can slip in between a seek and the write.
        DWORD written = 0;
        WriteFile(ctx.m_hLogFile, line, static_cast<DWORD>(length * sizeof(WCHAR)), &written, nullptr);
    }
    ctx.m_dwZoneId = 0;
    ctx.m_dwSeverity = 0;
    ctx.m_dwErrorCode = 0;
    ctx.m_pszFile = nullptr;
    ctx.m_dwLine = 0;
    LeaveCriticalSection(&ctx.m_csLock);
    return TRUE;
}

}  // namespace

BOOL EmitLogLine(TellixContext& ctx, LPCWSTR pszMessage) {
    WCHAR line[kLineChars];
    LineComposer composer(line);
    ComposePrefix(ctx, composer);
    composer.Append(pszMessage != nullptr ? pszMessage : u"");
    const std::size_t length = composer.Finish();
    return WriteLineAndLeave(ctx, line, length);
}

BOOL LogPrintV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    TellixContext* ctx = g_pLogger.load(std::memory_order_acquire);
    if (ctx == nullptr) return FALSE;
    WCHAR line[kLineChars];
    LineComposer composer(line);
    ComposePrefix(*ctx, composer);
    WCHAR* message = composer.MessageStart();
    const std::size_t capacity = composer.MessageCapacity();
    std::size_t chars = 0;
    if (ctx->m_dwErrorCode != 0) {
        // The system's text for the code, or an empty message when it has none.
        message[0] = 0;
        chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ctx->m_dwErrorCode, 0, message,
                               static_cast<DWORD>(capacity - 1), nullptr);
        if (chars >= capacity) chars = 0;
    } else {
        chars = FormatWideV(message, capacity, pszFormat, args, count);
    }
    composer.MessageWritten(chars);
    const std::size_t length = composer.Finish();
    return WriteLineAndLeave(*ctx, line, length);
}
