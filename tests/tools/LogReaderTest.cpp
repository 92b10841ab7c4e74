// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-log's reader takes its input in any pieces: a line split anywhere, even inside a
// UTF-16 unit or a UTF-8 sequence, gives the same lines as the whole input at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runtime/LogLine.h"
#include "tests/support/TestSupport.h"
#include "tools/dormivo-log/Reader.h"

namespace {

using LogTool::Reader;
using LogTool::Record;
using TestSupport::EncodeUtf16Le;

std::vector<Record> ReadInPieces(bool logFile, const std::string& input, std::size_t piece) {
    Reader reader(logFile);
    std::vector<Record> out;
    std::string error;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        EXPECT_TRUE(reader.Feed(input.data() + at, std::min(piece, input.size() - at), out, error)) << error;
    }
    EXPECT_TRUE(reader.Finish(out, error)) << error;
    return out;
}

std::string Describe(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records) {
        text += std::to_string(r.Line) + (r.Cut ? " cut" : "") + (r.Partial ? " partial" : "") +
                (r.Escaped ? " escaped" : "") + ": " + r.Text + "\n";
    }
    return text;
}

TEST(LogReaderTest, PiecesOfAnySizeGiveTheSameLines) {
    const std::u16string head = u"[A][E][t][z]";
    const std::u16string log = u"[10:00:00][t.exe]\r\n" + head + u"caf\u00E9 \U0001F600\n" + head +
                               u"Dormivo#1;\n[Dormivo] next\r\n\n" + head + std::u16string(1024 - head.size(), u'y') +
                               head + u"after\n" + head + char16_t(0xD800) + u"\n" + head + u"tail";
    const std::string utf16 = "\xFF\xFE" + EncodeUtf16Le(log);
    const std::string utf8 =
        "\xEF\xBB\xBF[A][E][t][z]caf\xC3\xA9 \xF0\x9F\x98\x80\r\n[A][E][t][z]bad \xC3(\n[A][E][t][z]tail";
    for (const auto& [logFile, input] : {std::pair{true, utf16}, std::pair{false, utf8}}) {
        const std::string whole = Describe(ReadInPieces(logFile, input, input.size()));
        for (const std::size_t piece : {1u, 2u, 3u, 7u, 1024u}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(Describe(ReadInPieces(logFile, input, piece)), whole);
        }
    }
    EXPECT_EQ(Describe(ReadInPieces(true, utf16, utf16.size())),
              "1: [10:00:00][t.exe]\n"
              "2: [A][E][t][z]caf\u00E9 \U0001F600\n"
              "3: [A][E][t][z]Dormivo#1;\n[Dormivo] next\n"
              "6 cut: [A][E][t][z]" +
                  std::string(1024 - head.size(), 'y') +
                  "\n"
                  "7: [A][E][t][z]after\n"
                  "8 escaped: [A][E][t][z]\\uD800\n"
                  "9 partial: [A][E][t][z]tail\n");
    EXPECT_EQ(Describe(ReadInPieces(false, utf8, utf8.size())),
              "1: [A][E][t][z]caf\xC3\xA9 \xF0\x9F\x98\x80\n"
              "2 escaped: [A][E][t][z]bad \\xC3(\n"
              "3 partial: [A][E][t][z]tail\n");
}

// A line longer than any writer makes is shown in pieces, all of its one line of the input;
// a byte-order mark where a line begins (a log appended to by a writer that began afresh) is
// skipped and the line read as it is.
TEST(LogReaderTest, PiecesOfALongLineKeepItsNumberAndAMarkMidFileIsSkipped) {
    const std::size_t longChars = 1600000;
    struct Case {
        const char* Name;
        bool LogFile;
        std::string Input;
        std::vector<std::pair<std::size_t, std::string>> Lines;  // number and first characters
    };
    const std::string longUtf8(longChars, 'x');
    const std::u16string longUtf16(longChars, u'x');
    const Case cases[] = {
        {"debug stream, long line",
         false,
         "[A][E][t][z]first\n" + longUtf8 + "\n[A][E][t][z]after\n",
         {{1, "[A][E][t][z]first"}, {2, "xxxx"}, {2, "xxxx"}, {3, "[A][E][t][z]after"}}},
        {"log file, long line",
         true,
         "\xFF\xFE" + EncodeUtf16Le(u"[A][E][t][z]first\n" + longUtf16 + u"\n[A][E][t][z]after\n"),
         {{1, "[A][E][t][z]first"}, {2, "xxxx"}, {2, "xxxx"}, {2, "xxxx"}, {2, "xxxx"}, {3, "[A][E][t][z]after"}}},
        {"log file, mark mid-file",
         true,
         "\xFF\xFE" + EncodeUtf16Le(u"[A][E][t][z]one\n\uFEFF[A][E][t][z]two\n"),
         {{1, "[A][E][t][z]one"}, {2, "[A][E][t][z]two"}}},
        {"debug stream, mark mid-stream",
         false,
         "[A][E][t][z]one\n\xEF\xBB\xBF[A][W][t][z]two\n",
         {{1, "[A][E][t][z]one"}, {2, "[A][W][t][z]two"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<Record> records = ReadInPieces(c.LogFile, c.Input, 65536);
        ASSERT_EQ(records.size(), c.Lines.size());
        std::size_t chars = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].Line, c.Lines[i].first) << i;
            EXPECT_EQ(records[i].Text.rfind(c.Lines[i].second, 0), 0u) << records[i].Text.substr(0, 40);
            if (c.Lines[i].second == "xxxx") chars += records[i].Text.size();
        }
        if (chars != 0) {
            EXPECT_EQ(chars, longChars) << "every character of the long line, once";
        }
        // A line after a mark is a line of its kind, so the filters see it.
        EXPECT_EQ(LogLine::Parse(records.back().Text).LineKind, LogLine::Kind::Log);
    }
}

}  // namespace
