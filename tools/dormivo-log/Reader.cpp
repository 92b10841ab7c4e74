// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-log/Reader.h"

#include <cstdint>
#include <cstdio>

#include "Runtime/LogLine.h"
#include "Runtime/WideString.h"

namespace LogTool {

namespace {

void Escape(std::string& out, const char* form, unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, form, value);
    out += text;
}

// UTF-16LE bytes to UTF-8; counts the units. An odd last byte is escaped as a byte.
std::string FromUtf16(std::string_view bytes, std::size_t& units, bool& escaped) {
    std::string out;
    out.reserve(bytes.size());
    units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = Utf16LeUnitAt(bytes, i);
        if (IsHighSurrogate(u) && i + 1 < units && IsLowSurrogate(Utf16LeUnitAt(bytes, i + 1))) {
            AppendUtf8(out, CombineSurrogates(u, Utf16LeUnitAt(bytes, i + 1)));
            ++i;
        } else if (IsSurrogate(u)) {
            Escape(out, "\\u%04X", u);
            escaped = true;
        } else if (u == 0) {
            Escape(out, "\\x%02X", 0);
            escaped = true;
        } else {
            AppendUtf8(out, u);
        }
    }
    if (bytes.size() % 2 != 0) {
        Escape(out, "\\x%02X", static_cast<unsigned char>(bytes.back()));
        escaped = true;
    }
    return out;
}

// UTF-8 checked byte by byte; what is not well-formed UTF-8 is escaped. Counts UTF-16 units.
std::string FromUtf8(std::string_view bytes, std::size_t& units, bool& escaped) {
    std::string out;
    out.reserve(bytes.size());
    units = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::uint32_t cp = 0;
        // A NUL is escaped like a byte that is not UTF-8; ASCII needs no look further.
        const std::size_t length = c == 0 ? 0 : c < 0x80 ? 1 : Utf8SequenceAt(bytes, i, &cp);
        if (length == 0) {
            Escape(out, "\\x%02X", c);
            escaped = true;
            ++units;
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return out;
}

bool StartsLogLine(std::string_view bytes16) {
    static constexpr char kMark[] = {'[', 0, 'A', 0, ']', 0, '[', 0};
    return bytes16.substr(0, sizeof kMark) == std::string_view(kMark, sizeof kMark);
}

}  // namespace

bool Reader::Start(std::string& error, bool atEnd) {
    if (encoding_ != Encoding::Unknown) return true;
    const std::string_view utf16Mark("\xFF\xFE"), utf8Mark("\xEF\xBB\xBF");
    const std::string_view head(pending_);
    // Too early to tell while what came so far could still become a mark.
    auto beginsMark = [&](std::string_view mark) {
        return head.size() < mark.size() && mark.substr(0, head.size()) == head;
    };
    if (!atEnd && (head.empty() || beginsMark(utf16Mark) || (!logFile_ && beginsMark(utf8Mark)))) return true;
    if (head.substr(0, 2) == utf16Mark) {
        encoding_ = Encoding::Utf16;
        pending_.erase(0, 2);
        return true;
    }
    if (logFile_) {
        error = head.size() < 2 ? "not a log file: it is too short for the UTF-16LE byte-order mark (FF FE) that every "
                                  "log file begins with"
                                : "not a log file: it does not begin with the UTF-16LE byte-order mark (FF FE) that "
                                  "every log file begins with (give the debug stream on standard input)";
        return false;
    }
    encoding_ = Encoding::Utf8;
    if (head.substr(0, 3) == utf8Mark) pending_.erase(0, 3);
    return true;
}

bool Reader::Feed(const char* data, std::size_t size, std::vector<Record>& out, std::string& error) {
    pending_.append(data, size);
    if (!Start(error, false)) {
        pending_.clear();
        return false;
    }
    if (encoding_ != Encoding::Unknown) TakeLines(out, false);
    return true;
}

void Reader::TakeLines(std::vector<Record>& out, bool atEnd) {
    std::size_t begin = 0;
    std::size_t i = scanned_;
    const std::string_view bytes(pending_);
    if (encoding_ == Encoding::Utf16) {
        for (; i + 1 < bytes.size(); i += 2) {
            const std::size_t units = (i - begin) / 2;
            // A line the writer cut without its line feed runs on into the next one.
            if (units == kFileLineUnits) {
                if (bytes.size() - i < 8 && !atEnd) break;  // too early to tell
                if (StartsLogLine(bytes.substr(i))) {
                    Line(bytes.substr(begin, i - begin), false, true, out);
                    begin = i;
                }
            }
            if (bytes[i] == '\n' && bytes[i + 1] == 0) {
                Line(bytes.substr(begin, i + 2 - begin), false, false, out);
                begin = i + 2;
            } else if (i + 2 - begin >= kMaxLineBytes) {
                // No writer makes such a line: it is not held whole, but shown in pieces.
                Line(bytes.substr(begin, i + 2 - begin), false, false, out, true);
                begin = i + 2;
            }
        }
    } else {
        for (; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' || i + 1 - begin >= kMaxLineBytes) {
                Line(bytes.substr(begin, i + 1 - begin), false, false, out, bytes[i] != '\n');
                begin = i + 1;
            }
        }
    }
    if (atEnd && begin < bytes.size()) {
        Line(bytes.substr(begin), true, false, out);
        begin = bytes.size();
        i = begin;
    }
    pending_.erase(0, begin);
    // Where the next call goes on: the bytes before it were looked at already.
    scanned_ = i - begin;
}

void Reader::Line(std::string_view bytes, bool partial, bool cut, std::vector<Record>& out, bool piece) {
    // The pieces of one long line are all of that line of the input.
    if (!inPiece_) ++line_;
    inPiece_ = piece;
    Record record;
    record.Line = line_;
    record.Partial = partial;
    std::size_t units = 0;
    const std::string text =
        encoding_ == Encoding::Utf16 ? FromUtf16(bytes, units, record.Escaped) : FromUtf8(bytes, units, record.Escaped);
    std::string_view line = LogLine::StripLineEnd(text);
    // A byte-order mark where a line begins (a file appended to by a writer that began it
    // afresh) is no part of the line.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    while (line.substr(0, kMark.size()) == kMark) line.remove_prefix(kMark.size());
    record.Text = std::string(line);
    const std::size_t limit = encoding_ == Encoding::Utf16 ? kFileLineUnits : kDebugLineUnits;
    record.Cut = cut || (!partial && units == limit && record.Text.rfind("[A][", 0) == 0);
    Emit(std::move(record), out);
}

// A log line whose message is empty so far may have its message on the next line: the
// library's messages may begin with a line feed. Blank lines (a message's own line feed
// after the line's) carry nothing and are left out.
void Reader::Emit(Record record, std::vector<Record>& out) {
    if (held_) {
        if (!record.Text.empty() && LogLine::Parse(record.Text).LineKind == LogLine::Kind::Text) {
            held_->Text += "\n" + record.Text;
            held_->Cut = record.Cut;
            held_->Partial = record.Partial;
            held_->Escaped = held_->Escaped || record.Escaped;
            out.push_back(std::move(*held_));
            held_.reset();
            return;
        }
        out.push_back(std::move(*held_));
        held_.reset();
    }
    if (record.Text.empty()) {
        if (record.Partial || record.Escaped) out.push_back(std::move(record));
        return;
    }
    const LogLine::Fields fields = LogLine::Parse(record.Text);
    if (fields.LineKind == LogLine::Kind::Log && fields.Message.empty() && !record.Partial && !record.Cut) {
        held_ = std::move(record);
        return;
    }
    out.push_back(std::move(record));
}

void Reader::Flush(std::vector<Record>& out) {
    if (held_) {
        out.push_back(std::move(*held_));
        held_.reset();
    }
}

bool Reader::Finish(std::vector<Record>& out, std::string& error) {
    if (!pending_.empty() && !Start(error, true)) {
        pending_.clear();
        return false;
    }
    if (encoding_ != Encoding::Unknown) TakeLines(out, true);
    Flush(out);
    return true;
}

}  // namespace LogTool
