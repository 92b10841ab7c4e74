// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// From the bytes of a log file or of the debug stream to its lines, as UTF-8 text.
//
// A log file is UTF-16LE and begins with its mark (FF FE); the debug stream is UTF-8 (or
// UTF-16LE when it begins with the mark, as a log file piped in does). Bytes that are not
// valid text are kept, escaped: a unit of UTF-16 that is half of a pair as \uD800, a byte
// of either encoding that is not text as \xFF. Nothing is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace LogTool {

// The writers' longest lines, in UTF-16 units with the line feed: a line of exactly that
// length most likely reached the end of the writer's buffer and was cut there.
inline constexpr std::size_t kFileLineUnits = 1024;
inline constexpr std::size_t kDebugLineUnits = 4095;
// A line longer than any writer makes (bytes of the input) is shown in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

struct Record {
    std::size_t Line = 0;  // the first line of the input that it came from (from 1)
    std::string Text;      // without its line end; a continued message after a "\n"
    bool Cut = false;      // reached the writer's line length: the rest is lost
    bool Partial = false;  // the last line of the input, its line end not written yet
    bool Escaped = false;  // held bytes that are not text, shown escaped
};

class Reader {
  public:
    // logFile: the input must be a log file (it must begin with FF FE).
    explicit Reader(bool logFile) : logFile_(logFile) {}

    // Takes more bytes; appends the lines that are complete. False when the input is not
    // what was asked for (error says why); nothing more is read then.
    bool Feed(const char* data, std::size_t size, std::vector<Record>& out, std::string& error);
    // Gives a line held back for a message that may continue on the next line.
    void Flush(std::vector<Record>& out);
    // The end of the input: also the last line, if it is only partly written.
    // False when the input ended before it could be told a log file (error says why).
    bool Finish(std::vector<Record>& out, std::string& error);

    bool Utf16() const { return encoding_ == Encoding::Utf16; }
    // Whether any byte came at all (an empty file is an empty log, not a wrong file).
    bool Started() const { return encoding_ != Encoding::Unknown; }

  private:
    enum class Encoding { Unknown, Utf16, Utf8 };

    // Finds the encoding from the first bytes (atEnd: no more will come); false when a log
    // file lacks its mark.
    bool Start(std::string& error, bool atEnd);
    void TakeLines(std::vector<Record>& out, bool atEnd);
    // cut: the writer cut the line without its line feed, and the next one runs on; piece:
    // a part of a line longer than kMaxLineBytes, whose rest follows.
    void Line(std::string_view bytes, bool partial, bool cut, std::vector<Record>& out, bool piece = false);
    void Emit(Record record, std::vector<Record>& out);

    bool logFile_;
    Encoding encoding_ = Encoding::Unknown;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ already looked at
    std::size_t line_ = 0;
    bool inPiece_ = false;  // the last line given was a piece of a longer one
    std::optional<Record> held_;
};

}  // namespace LogTool
