// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The .reg parser on any bytes. A refused file is refused whole: the result record keeps
// what it held, and the error names a line of the file (0 only for a file that is not text
// of one encoding at all). A file that parses is written back in its own format and in the
// UTF-16 one, and each copy parses to the same keys and values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/registry/RegFile.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "regfile: %s\n", what.c_str());
    std::abort();
}

// The lines the parser can name: one more than the line feeds of the text.
unsigned LineCount(std::string_view bytes) {
    const bool wide = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE;
    unsigned feeds = 0;
    if (wide) {
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            if (bytes[i] == '\n' && bytes[i + 1] == 0) ++feeds;
        }
    } else {
        for (const char c : bytes) feeds += c == '\n' ? 1u : 0u;
    }
    return feeds + 1;
}

bool SameContent(const RegFile& a, const RegFile& b) {
    if (a.Keys.size() != b.Keys.size()) return false;
    for (std::size_t k = 0; k < a.Keys.size(); ++k) {
        const RegFileKey& x = a.Keys[k];
        const RegFileKey& y = b.Keys[k];
        if (x.Path != y.Path || x.Delete != y.Delete || x.Values.size() != y.Values.size()) return false;
        for (std::size_t v = 0; v < x.Values.size(); ++v) {
            const RegFileValue& p = x.Values[v];
            const RegFileValue& q = y.Values[v];
            if (p.Name != q.Name || p.Delete != q.Delete || p.Type != q.Type || p.Data != q.Data) return false;
        }
    }
    return true;
}

const char* FormatName(RegFileFormat format) {
    switch (format) {
        case RegFileFormat::Unicode: return "Unicode";
        case RegFileFormat::Utf8: return "Utf8";
        case RegFileFormat::Regedit4: return "Regedit4";
    }
    return "?";
}

void RoundTrip(const RegFile& parsed, RegFileFormat format) {
    std::string written;
    std::string writeError;
    if (!WriteRegFile(parsed, format, written, writeError)) {
        // Only a value the format cannot carry may be refused; the parsed file's own format
        // carries everything it read.
        if (format == parsed.Format) Fail(std::string("a parsed file cannot be written back: ") + writeError);
        return;
    }
    RegFile again;
    RegFileError error;
    if (!ParseRegFile(written, again, error)) {
        Fail(std::string("a written ") + FormatName(format) + " file is refused at line " + std::to_string(error.Line) +
             ": " + error.Message);
    }
    if (again.Format != format) Fail("a written file reads back in another format");
    if (!SameContent(parsed, again)) Fail(std::string("a ") + FormatName(format) + " round trip changed the content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // A record that already holds something: a refused file must leave it as it was.
    RegFile parsed;
    parsed.Format = RegFileFormat::Regedit4;
    parsed.Keys.push_back(RegFileKey{u"Sentinel", false, 7, {}});
    RegFileError error;
    if (!ParseRegFile(bytes, parsed, error)) {
        if (parsed.Format != RegFileFormat::Regedit4 || parsed.Keys.size() != 1 || parsed.Keys[0].Path != u"Sentinel") {
            Fail("a refused file changed the result");
        }
        if (error.Message.empty()) Fail("a refused file without a reason");
        const bool oddUtf16 = size >= 2 && data[0] == 0xFF && data[1] == 0xFE && size % 2 != 0;
        if (error.Line == 0 && !oddUtf16) Fail("a refused text file without a line: " + error.Message);
        if (error.Line > LineCount(bytes)) {
            Fail("line " + std::to_string(error.Line) + " named in a file of " + std::to_string(LineCount(bytes)) +
                 " lines");
        }
        return 0;
    }
    RoundTrip(parsed, parsed.Format);
    RoundTrip(parsed, RegFileFormat::Unicode);
    return 0;
}
