// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-log's reader and the line parser, fed with any bytes: a log file or a debug stream
// is outside input (any program can write a file under the device root). Nothing may crash
// or read out of bounds, what comes out is always well-formed UTF-8 (bytes that are not
// text are escaped), every field lies within its line, and the input read in two pieces
// gives the same lines as read whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Runtime/LogLine.h"
#include "tools/dormivo-log/Reader.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "log_reader: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

bool WellFormedUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

bool Within(std::string_view field, const std::string& text) {
    return field.empty() || (field.data() >= text.data() && field.data() + field.size() <= text.data() + text.size());
}

std::vector<LogTool::Record> Read(bool logFile, const std::uint8_t* data, std::size_t size, std::size_t split) {
    LogTool::Reader reader(logFile);
    std::vector<LogTool::Record> out;
    std::string error;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (!reader.Feed(bytes, split, out, error)) return {};
    if (!reader.Feed(bytes + split, size - split, out, error)) return {};
    if (!reader.Finish(out, error)) return {};
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    for (const bool logFile : {true, false}) {
        const std::vector<LogTool::Record> whole = Read(logFile, data, size, size);
        const std::vector<LogTool::Record> pieces = Read(logFile, data, size, split);
        if (whole.size() != pieces.size()) Fail("two pieces give another count of lines", std::to_string(split));
        for (std::size_t i = 0; i < whole.size(); ++i) {
            const LogTool::Record& r = whole[i];
            if (r.Text != pieces[i].Text || r.Cut != pieces[i].Cut || r.Partial != pieces[i].Partial) {
                Fail("two pieces give another line", r.Text);
            }
            if (!WellFormedUtf8(r.Text)) Fail("not UTF-8", r.Text);
            const LogLine::Fields f = LogLine::Parse(r.Text);
            for (const std::string_view field : {f.Title, f.Zone, f.Source, f.Version, f.Message}) {
                if (!Within(field, r.Text)) Fail("a field outside its line", r.Text);
            }
            if (f.TimeMs && *f.TimeMs >= 86400000u) Fail("a time past the day", r.Text);
        }
    }
    return 0;
}
