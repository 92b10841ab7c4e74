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
#include "Runtime/WideString.h"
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

// Where a line comes from: stored by SetLogLocation, or given to LogPrintAtV.
struct LineLocation {
    DWORD ZoneId;
    DWORD Severity;
    DWORD ErrorCode;
    LPCWSTR File;  // the source name after its last backslash, or null
    LONG Line;
};

LineLocation StoredLocation(const TellixContext& ctx) {
    return {ctx.m_dwZoneId, ctx.m_dwSeverity, ctx.m_dwErrorCode, ctx.m_pszFile, ctx.m_dwLine};
}

// Steps 1 and 2 of the line: the location's columns, in the format its file and its zone's
// thread bit choose. With onlyRegistered, a zone's slot is read only once its registration
// has been published (the line is then made outside the lock, beside a registration).
void ComposePrefix(const TellixContext& ctx, const LineLocation& at, LineComposer& line, bool onlyRegistered) {
    const DWORD dwZoneId = at.ZoneId;
    const DWORD dwSeverity = at.Severity;
    // Callers keep to zones below MAX_ZONE_ID and severities 0 to 4; anything else still
    // gives a line, with an empty zone column or a "?" letter, and never a read out of bounds.
    static constexpr WCHAR kNoZone[TELLIX_ZONE_SHORT_NAME_CHARS] = {};
    const WCHAR* zone = kNoZone;
    bool withThread = false;
    if (dwZoneId < MAX_ZONE_ID &&
        (!onlyRegistered || ctx.m_bZoneRegistered[dwZoneId].load(std::memory_order_acquire) != 0)) {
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
    if (at.File != nullptr) {
        line.Append(at.File);
        line.Literal(u"#");
        line.AppendSigned(at.Line);
        line.Literal(u";");
    }
}

TellixOutputs OutputsOf(const TellixContext& ctx) {
    return ChooseOutputs(ctx.m_GlobalSetting.OutputType, ctx.m_hLogFile != INVALID_HANDLE_VALUE);
}

// Steps 3 to 5: the outputs OutputType selects, one write of the whole line to each.
void WriteLine(const TellixContext& ctx, const TellixOutputs& outputs, WCHAR* line, std::size_t length) {
    if (outputs.Debugger) OutputDebugLine(line, length);
    if (outputs.File) {
        if (length > TELLIX_MESSAGE_CHARS) {
            length = TELLIX_MESSAGE_CHARS;
            line[length - 1] = u'\n';
        }
        // The handle appends (CreateLogFile): the write itself goes to the end of the file, so
        // no seek comes first, and no other writer can slip in between a seek and the write.
        DWORD written = 0;
        ctx.m_LogWriter.Write(line, static_cast<DWORD>(length * sizeof(WCHAR)), &written);
    }
}

// After SetLogLocation: the line written, the location cleared and the lock left.
BOOL WriteLineAndLeave(TellixContext& ctx, WCHAR* line, std::size_t length) {
    WriteLine(ctx, OutputsOf(ctx), line, length);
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
    ComposePrefix(ctx, StoredLocation(ctx), composer, false);
    composer.Append(pszMessage != nullptr ? pszMessage : u"");
    const std::size_t length = composer.Finish();
    return WriteLineAndLeave(ctx, line, length);
}

namespace {

// A line for the log file alone: the one platform call while counted is the writer's, which
// parks no thread, so ParkIfTerminated is the whole guard.
BOOL WriteFileLine(const TellixContext* started, WCHAR* line, std::size_t length) {
    ParkIfTerminated();
    const CountedLoggerCall call;
    if (call.Logger() != started) return FALSE;
    WriteLine(*started, OutputsOf(*started), line, length);
    return TRUE;
}

// The whole line of a location and a message, in line[kLineChars]; its length.
std::size_t ComposeLine(const TellixContext& ctx, const LineLocation& at, bool onlyRegistered, WCHAR* line,
                        LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    LineComposer composer(line);
    ComposePrefix(ctx, at, composer, onlyRegistered);
    WCHAR* message = composer.MessageStart();
    const std::size_t capacity = composer.MessageCapacity();
    std::size_t chars = 0;
    if (at.ErrorCode != 0) {
        // The system's text for the code, or an empty message when it has none.
        message[0] = 0;
        chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, at.ErrorCode, 0, message,
                               static_cast<DWORD>(capacity - 1), nullptr);
        if (chars >= capacity) chars = 0;
    } else {
        chars = FormatWideV(message, capacity, pszFormat, args, count);
    }
    composer.MessageWritten(chars);
    return composer.Finish();
}

// The same line in UTF-8, as the debugger output would convert it, in utf8[kLineChars * 3 + 1];
// its length in bytes. The message is formatted straight into UTF-8 (a line of the debugger
// alone is not made in UTF-16 first); the short prefix is converted. A system error text, or a
// prefix cut in half a surrogate pair (a source name of thousands of characters), takes the
// way of the UTF-16 line.
std::size_t ComposeUtf8Line(const TellixContext& ctx, const LineLocation& at, char* utf8, LPCWSTR pszFormat,
                            const FormatArg* args, std::size_t count) {
    WCHAR line[kLineChars];
    LineComposer composer(line);
    ComposePrefix(ctx, at, composer, true);
    const WCHAR* message = composer.MessageStart();
    const std::size_t prefix = static_cast<std::size_t>(message - line);
    if (at.ErrorCode != 0 || (prefix > 0 && IsHighSurrogate(line[prefix - 1]))) {
        const std::size_t length = ComposeLine(ctx, at, true, line, pszFormat, args, count);
        return Utf16ToUtf8(line, length, utf8, kLineChars * 3 + 1);
    }
    std::size_t bytes = Utf16ToUtf8(line, prefix, utf8, kLineChars * 3 + 1);
    bytes += FormatUtf8V(utf8 + bytes, composer.MessageCapacity(), pszFormat, args, count);
    utf8[bytes++] = '\n';
    utf8[bytes] = 0;
    return bytes;
}

// A line for the debugger output alone, made in UTF-8; guarded and counted as every line's
// output (see LogPrintAtV).
BOOL WriteDebuggerLine(const TellixContext& started, const LineLocation& at, LPCWSTR pszFormat, const FormatArg* args,
                       std::size_t count) {
    char utf8[kLineChars * 3 + 1];
    const std::size_t bytes = ComposeUtf8Line(started, at, utf8, pszFormat, args, count);
    const Platform::LibraryCallGuard guard;
    const CountedLoggerCall call;
    if (call.Logger() != &started) return FALSE;
    if (!Platform::OutputDebugUtf8Line(utf8, bytes)) {
        // Something takes the lines (a capture, an observer, a sink): in UTF-16.
        WCHAR line[kLineChars];
        OutputDebugLine(line, ComposeLine(started, at, true, line, pszFormat, args, count));
    }
    return TRUE;
}

}  // namespace

BOOL LogPrintV(LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    TellixContext* ctx = g_pLogger.load(std::memory_order_acquire);
    if (ctx == nullptr) return FALSE;
    WCHAR line[kLineChars];
    const std::size_t length = ComposeLine(*ctx, StoredLocation(*ctx), false, line, pszFormat, args, count);
    return WriteLineAndLeave(*ctx, line, length);
}

BOOL LogPrintAtV(DWORD dwZoneId, DWORD dwSeverity, DWORD dwErrorCode, LPCWSTR pszFile, LONG nLine,
                 LPCWSTR pszFormat, const FormatArg* args, std::size_t count) {
    // The logger's context lives as long as the library, so the line may be made from it
    // without the lock: its zone slots are read once published, its settings and the exe
    // title are fixed once it has started.
    const TellixContext* started = g_pLogger.load(std::memory_order_acquire);
    if (started == nullptr) return FALSE;
    const WCHAR* slash = pszFile != nullptr ? WStrRChr(pszFile, u'\\') : nullptr;
    const LineLocation at{dwZoneId, dwSeverity, dwErrorCode, slash != nullptr ? slash + 1 : pszFile, nLine};
    // A line for the debugger alone is made in UTF-8, which that output writes.
    const TellixOutputs chosen = ChooseOutputs(started->m_GlobalSetting.OutputType, true);
    if (chosen.Debugger && !chosen.File) return WriteDebuggerLine(*started, at, pszFormat, args, count);
    WCHAR line[kLineChars];
    const std::size_t length = ComposeLine(*started, at, true, line, pszFormat, args, count);

    // Then the outputs. As in SetLogLocation, a thread ended by force stops before it is
    // counted (and is not stopped while counted: see LibraryCallGuard and FileWriter::Write),
    // and the count spans the check of the pointer and the outputs, so that CloseLogger closes
    // no file and deletes no lock in use, and no line is written after it has closed the file.
    //
    // One output takes no lock here: a single write(2) to the log file, opened for appending,
    // lands whole at its end, and the debugger output keeps its lines whole and in order
    // itself; each thread's lines keep their order, as each thread writes its own one after
    // the other. Both outputs take the lock, so that they get the lines of several threads
    // in one order.
    //
    // The way is chosen by the settings, fixed once the logger has started; whether the log
    // file is open is read only while counted (CloseLogger closes it once no line is under way).
    if (!ChooseOutputs(started->m_GlobalSetting.OutputType, false).Debugger) {
        return WriteFileLine(started, line, length);
    }
    const Platform::LibraryCallGuard guard;
    const CountedLoggerCall call;
    TellixContext* ctx = call.Logger();
    if (ctx != started) return FALSE;
    const TellixOutputs outputs = OutputsOf(*ctx);
    if (outputs.File) {
        CriticalSectionGuard lock(&ctx->m_csLock);
        WriteLine(*ctx, outputs, line, length);
    } else {
        WriteLine(*ctx, outputs, line, length);
    }
    return TRUE;
}
