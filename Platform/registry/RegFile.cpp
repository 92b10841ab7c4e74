// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry files: decoding, line parsing and writing. No platform state is touched here.
#include "Platform/registry/RegFile.h"

#include "Runtime/WideString.h"

#include <cstdio>

#include "dormivo/Registry.h"

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::u16string_view kRootLong = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view kRootShort = u"HKLM";
// Characters no key or value name may hold.
constexpr std::u16string_view kBadNameCharacters{u"\r\n\0", 3};

std::string_view AsChars(const std::vector<BYTE>& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::vector<BYTE> ToLittleEndian(std::u16string_view s) {
    const std::string bytes = WideToUtf16Le(s);
    return {bytes.begin(), bytes.end()};
}

std::u16string FromLittleEndian(const std::vector<BYTE>& data) { return Utf16LeToWide(AsChars(data)); }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimLeft(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::u16string_view TrimRight(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

std::string Narrow(std::u16string_view s) {
    std::string out;
    if (!Utf16ToUtf8Strict(s, out)) {
        out.clear();
        for (const char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// A name as a message shows it: UTF-8 with control characters (a NUL, a line break) as
// \xNN, so that the message is whole and on one line.
std::string Shown(std::u16string_view s) {
    std::string out;
    for (const char c : Narrow(s)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---- parsing ----------------------------------------------------------------------------

// The lines of a file's bytes, decoded one at a time ("\r\n" or "\n" ends a line).
class LineSource {
  public:
    LineSource(std::string_view bytes, bool wide) : bytes_(bytes), wide_(wide) {}

    // The next line into out; false at the end, or with bad set for text that is not
    // valid UTF-8.
    bool Next(std::u16string& out) {
        if (done_) return false;
        ++number_;
        if (wide_) {
            std::size_t i = pos_;
            out.clear();
            for (; i + 1 < bytes_.size(); i += 2) {
                const char16_t c = Utf16LeUnitAt(bytes_, i / 2);
                if (c == u'\n') break;
                out.push_back(c);
            }
            done_ = i + 1 >= bytes_.size();
            pos_ = i + 2;
        } else {
            const std::size_t nl = bytes_.find('\n', pos_);
            const std::string_view line =
                bytes_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
            done_ = nl == std::string_view::npos;
            pos_ = done_ ? bytes_.size() : nl + 1;
            if (!Utf8ToWideStrict(line, out)) {
                bad_ = true;
                done_ = true;
                return false;
            }
        }
        if (!out.empty() && out.back() == u'\r') out.pop_back();
        return true;
    }

    unsigned Number() const { return number_; }  // 1-based number of the line last read
    bool Bad() const { return bad_; }

  private:
    std::string_view bytes_;
    bool wide_;
    std::size_t pos_ = 0;
    unsigned number_ = 0;
    bool done_ = false;
    bool bad_ = false;
};

class Parser {
  public:
    Parser(LineSource& lines, RegFileFormat format) : lines_(lines) { file_.Format = format; }

    bool Run(RegFileError& error) {
        while (lines_.Next(text_)) {
            if (!ParseLine()) {
                error.Line = lines_.Number();
                error.Message = message_;
                return false;
            }
        }
        if (lines_.Bad()) {
            error = {lines_.Number(), "not valid UTF-8 text"};
            return false;
        }
        return true;
    }

    RegFile Take() { return std::move(file_); }

  private:
    bool Fail(std::string message) {
        message_ = std::move(message);
        return false;
    }

    bool ParseLine() {
        const std::u16string_view text = TrimRight(TrimLeft(text_));
        if (text.empty() || text.front() == u';') return true;
        if (text.front() == u'[') return ParseKey(text);
        if (text.front() == u'"' || text.front() == u'@') return ParseValue(text);
        return Fail("expected a [key], a value line or a comment");
    }

    bool ParseKey(std::u16string_view text) {
        const std::size_t close = text.rfind(u']');
        if (close == std::u16string_view::npos) return Fail("key line without closing ']'");
        const std::u16string_view rest = TrimLeft(text.substr(close + 1));
        if (!rest.empty() && rest.front() != u';') return Fail("unexpected text after the key's closing ']'");
        std::u16string_view name = text.substr(1, close - 1);
        RegFileKey key;
        key.Line = lines_.Number();
        if (!name.empty() && name.front() == u'-') {
            key.Delete = true;
            name.remove_prefix(1);
        }
        const std::size_t slash = name.find(u'\\');
        const std::u16string_view root = name.substr(0, slash);
        if (!EqualsIgnoreCase(root, kRootLong) && !EqualsIgnoreCase(root, kRootShort)) {
            return Fail("key \"" + Shown(name) + "\" is not under HKEY_LOCAL_MACHINE");
        }
        std::u16string_view path = slash == std::u16string_view::npos ? std::u16string_view() : name.substr(slash + 1);
        std::vector<std::u16string_view> parts;
        if (const RegNameProblem p = SplitRegistryPath(path, parts); p != RegNameProblem::None) {
            return Fail(std::string("bad key name \"") + Shown(name) + "\": " + RegNameProblemText(p));
        }
        if (key.Delete && parts.empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) key.Path += u'\\';
            key.Path += parts[i];
        }
        file_.Keys.push_back(std::move(key));
        return true;
    }

    // A quoted string starting at text[0] == '"'. Sets *end past the closing quote.
    bool ParseQuoted(std::u16string_view text, std::u16string& out, std::size_t* end) {
        out.clear();
        for (std::size_t i = 1; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'"') {
                *end = i + 1;
                return true;
            }
            if (c == u'\\') {
                if (i + 1 >= text.size()) break;
                const char16_t e = text[++i];
                if (e != u'\\' && e != u'"')
                    return Fail("unknown escape '\\" + Shown(std::u16string(1, e)) + "' in a quoted string");
                out.push_back(e);
            } else {
                out.push_back(c);
            }
        }
        return Fail("quoted string without closing '\"'");
    }

    bool ParseValue(std::u16string_view text) {
        if (file_.Keys.empty()) return Fail("value line before any [key]");
        RegFileKey& key = file_.Keys.back();
        if (key.Delete) return Fail("value line under a key that is being deleted");
        RegFileValue value;
        value.Line = lines_.Number();
        std::size_t pos = 0;
        if (text.front() == u'@') {
            pos = 1;
        } else if (!ParseQuoted(text, value.Name, &pos)) {
            return false;
        }
        if (const RegNameProblem p = CheckRegistryValueName(value.Name); p != RegNameProblem::None) {
            return Fail(std::string("bad value name: ") + RegNameProblemText(p));
        }
        std::u16string_view rest = TrimLeft(text.substr(pos));
        if (rest.empty() || rest.front() != u'=') return Fail("expected '=' after the value name");
        rest = TrimLeft(rest.substr(1));
        if (!ParseData(rest, value)) return false;
        key.Values.push_back(std::move(value));
        return true;
    }

    bool ParseData(std::u16string_view rest, RegFileValue& value) {
        if (rest == u"-") {
            value.Delete = true;
            return true;
        }
        if (!rest.empty() && rest.front() == u'"') {
            std::u16string s;
            std::size_t end = 0;
            if (!ParseQuoted(rest, s, &end)) return false;
            if (!TrimLeft(rest.substr(end)).empty()) return Fail("unexpected text after the quoted string");
            s.push_back(0);
            value.Type = REG_SZ;
            value.Data = ToLittleEndian(s);
            return true;
        }
        if (rest.size() >= 6 && EqualsIgnoreCase(rest.substr(0, 6), u"dword:")) {
            const std::u16string_view digits = rest.substr(6);
            if (digits.empty() || digits.size() > 8) return Fail("dword: needs 1 to 8 hexadecimal digits");
            DWORD n = 0;
            for (const char16_t c : digits) {
                const int d = HexDigit(c);
                if (d < 0) return Fail("dword: needs 1 to 8 hexadecimal digits");
                n = (n << 4) | static_cast<DWORD>(d);
            }
            value.Type = REG_DWORD;
            value.Data = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
                          static_cast<BYTE>(n >> 24)};
            return true;
        }
        if (rest.size() >= 3 && EqualsIgnoreCase(rest.substr(0, 3), u"hex")) return ParseHex(rest.substr(3), value);
        return Fail("unknown value data: expected \"text\", dword:, hex:, hex(N): or -");
    }

    bool ParseHex(std::u16string_view rest, RegFileValue& value) {
        value.Type = REG_BINARY;
        if (!rest.empty() && rest.front() == u'(') {
            const std::size_t close = rest.find(u')');
            if (close == std::u16string_view::npos || close == 1 || close > 9)
                return Fail("hex(N): needs a hexadecimal type number");
            DWORD type = 0;
            for (const char16_t c : rest.substr(1, close - 1)) {
                const int d = HexDigit(c);
                if (d < 0) return Fail("hex(N): needs a hexadecimal type number");
                type = (type << 4) | static_cast<DWORD>(d);
            }
            value.Type = type;
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != u':') return Fail("expected ':' after hex");
        rest.remove_prefix(1);
        // The list goes on below while a line ends in a backslash; a backslash on the file's
        // last line ends it. A continued line must end in a comma before its backslash, and
        // the next must not begin with one: registry editors drop such a value, and a
        // value is never stored as something other than what the file says.
        std::vector<BYTE> bytes;
        std::u16string_view piece = TrimRight(rest);
        for (bool first = true;; first = false) {
            const bool continued = !piece.empty() && piece.back() == u'\\';
            if (continued) {
                piece = TrimRight(piece.substr(0, piece.size() - 1));
                if (!first && piece.empty()) return Fail("a line holding only a backslash inside a hex list");
                if (!piece.empty() && piece.back() != u',')
                    return Fail("a backslash without a comma before it: a hex list continues only after a comma");
            }
            if (!first && !piece.empty() && piece.front() == u',')
                return Fail("a continued hex list line begins with a comma");
            if (!AddHexItems(piece, bytes)) return false;
            if (!continued) break;
            if (!lines_.Next(text_)) {
                if (lines_.Bad()) return Fail("not valid UTF-8 text");
                break;
            }
            piece = TrimRight(TrimLeft(text_));
        }
        if (file_.Format == RegFileFormat::Regedit4 &&
            (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ || value.Type == REG_MULTI_SZ)) {
            std::u16string wide;
            if (!Utf8ToWideStrict(AsChars(bytes), wide)) {
                return Fail("text in a REGEDIT4 hex list is not valid UTF-8");
            }
            bytes = ToLittleEndian(wide);
        }
        // Expandable and multiple text end in a NUL character; one is added when the list
        // leaves it out (text that is not whole characters is kept as it stands).
        if ((value.Type == REG_EXPAND_SZ || value.Type == REG_MULTI_SZ) && !bytes.empty() && bytes.size() % 2 == 0 &&
            (bytes[bytes.size() - 2] != 0 || bytes.back() != 0)) {
            bytes.insert(bytes.end(), {0, 0});
        }
        value.Data = std::move(bytes);
        return true;
    }

    // One line's items of a hex list: one or two hexadecimal digits each, separated by
    // commas; a comma may end the line.
    bool AddHexItems(std::u16string_view items, std::vector<BYTE>& bytes) {
        while (!items.empty()) {
            const std::size_t comma = items.find(u',');
            const std::u16string_view item = TrimRight(items.substr(0, comma));
            if (item.empty() || item.size() > 2) return Fail("hex list item is not one or two hexadecimal digits");
            int b = 0;
            for (const char16_t c : item) {
                const int d = HexDigit(c);
                if (d < 0) return Fail("hex list item is not one or two hexadecimal digits");
                b = b * 16 + d;
            }
            bytes.push_back(static_cast<BYTE>(b));
            if (comma == std::u16string_view::npos) break;
            items = TrimLeft(items.substr(comma + 1));
        }
        return true;
    }

    LineSource& lines_;
    std::u16string text_;  // the line being read
    RegFile file_;
    std::string message_;
};

// ---- writing ----------------------------------------------------------------------------

std::string Quote(std::u16string_view s) {
    std::string out = "\"";
    std::string utf8;
    Utf16ToUtf8Strict(s, utf8);  // callers check well-formedness first
    for (const char c : utf8) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that reads back the same from a quoted string: whole UTF-16, one terminator at
// the end and none before it, no line break.
bool IsPlainString(const std::vector<BYTE>& data, std::u16string& text) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text = FromLittleEndian(data);
    if (text.back() != 0) return false;
    text.pop_back();
    for (const char16_t c : text) {
        if (c == 0 || c == u'\r' || c == u'\n') return false;
    }
    return !HasUnpairedSurrogate(text);
}

void AppendHex(std::string& line, const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        line.push_back(digits[bytes[i] >> 4]);
        line.push_back(digits[bytes[i] & 15]);
        if (i + 1 < bytes.size()) {
            line.push_back(',');
            // Wrap the way registry editors do: a backslash, then two blanks on the next line.
            const std::size_t lineStart = line.rfind('\n');
            const std::size_t column = lineStart == std::string::npos ? line.size() : line.size() - lineStart - 1;
            if (column > 76) line += "\\\r\n  ";
        }
    }
}

bool FormatValue(const RegFileValue& value, RegFileFormat format, std::string& line, std::string& error) {
    std::string out;
    if (value.Name.empty()) {
        out = "@";
    } else {
        if (const RegNameProblem p = CheckRegistryValueName(value.Name); p != RegNameProblem::None) {
            error = std::string("value name cannot be written to a registry file: ") + RegNameProblemText(p);
            return false;
        }
        out = Quote(value.Name);
    }
    out.push_back('=');
    std::u16string text;
    if (value.Delete) {
        out.push_back('-');
    } else if (value.Type == REG_SZ && IsPlainString(value.Data, text)) {
        out += Quote(text);
    } else if (value.Type == REG_DWORD && value.Data.size() == 4) {
        char buf[16];
        const DWORD n = static_cast<DWORD>(value.Data[0]) | (static_cast<DWORD>(value.Data[1]) << 8) |
                        (static_cast<DWORD>(value.Data[2]) << 16) | (static_cast<DWORD>(value.Data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(n));
        out += buf;
    } else {
        std::vector<BYTE> bytes = value.Data;
        if (format == RegFileFormat::Regedit4 &&
            (value.Type == REG_SZ || value.Type == REG_EXPAND_SZ || value.Type == REG_MULTI_SZ)) {
            std::string narrow;
            if (bytes.size() % 2 != 0 || !Utf16ToUtf8Strict(FromLittleEndian(bytes), narrow)) {
                error = "text that is not whole UTF-16 cannot be written in REGEDIT4 format";
                return false;
            }
            bytes.assign(narrow.begin(), narrow.end());
        }
        if (value.Type == REG_BINARY) {
            out += "hex:";
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.Type));
            out += buf;
        }
        AppendHex(out, bytes);
    }
    line = std::move(out);
    return true;
}

std::string KeyLine(const RegFileKey& key) {
    std::u16string name = key.Delete ? u"[-" : u"[";
    name += kRootLong;
    if (!key.Path.empty()) {
        name += u'\\';
        name += key.Path;
    }
    name += u']';
    return Narrow(name);
}

}  // namespace

const char* RegNameProblemText(RegNameProblem problem) {
    switch (problem) {
        case RegNameProblem::None: return "no problem";
        case RegNameProblem::EmptyComponent: return "empty key name (a leading backslash or two in a row)";
        case RegNameProblem::TooLong: return "name too long (key names up to 255, value names up to 16383 characters)";
        case RegNameProblem::BadCharacter: return "name holds a line break, a NUL or an unpaired surrogate";
        case RegNameProblem::TooDeep: return "key too deep (at most 512 levels below HKEY_LOCAL_MACHINE)";
    }
    return "bad name";
}

RegNameProblem SplitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>& components) {
    components.clear();
    if (path.empty()) return RegNameProblem::None;
    if (path.back() == u'\\') path.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find(u'\\', start);
        const std::u16string_view part =
            path.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
        if (part.empty()) return RegNameProblem::EmptyComponent;
        if (part.size() > REG_MAX_KEY_NAME) return RegNameProblem::TooLong;
        if (part.find_first_of(kBadNameCharacters) != std::u16string_view::npos || HasUnpairedSurrogate(part))
            return RegNameProblem::BadCharacter;
        if (components.size() == REG_MAX_KEY_DEPTH) return RegNameProblem::TooDeep;
        components.push_back(part);
        if (slash == std::u16string_view::npos) break;
        start = slash + 1;
    }
    return RegNameProblem::None;
}

RegNameProblem CheckRegistryValueName(std::u16string_view name) {
    if (name.size() > REG_MAX_VALUE_NAME) return RegNameProblem::TooLong;
    if (name.find_first_of(kBadNameCharacters) != std::u16string_view::npos || HasUnpairedSurrogate(name))
        return RegNameProblem::BadCharacter;
    return RegNameProblem::None;
}

bool ParseRegFile(std::string_view bytes, RegFile& out, RegFileError& error) {
    bool wide = false;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) {
            error = {0, "UTF-16 file with an odd number of bytes"};
            return false;
        }
        bytes.remove_prefix(2);
        wide = true;
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        error = {1, "UTF-16 big-endian files are not supported; use UTF-16LE or UTF-8"};
        return false;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    // The header first: a file that is not a registry file is refused before the rest of
    // it is decoded.
    LineSource lines(bytes, wide);
    std::u16string first;
    if (!lines.Next(first)) {
        error = {1, "not valid UTF-8 text"};
        return false;
    }
    const std::u16string_view header = TrimRight(first);
    RegFileFormat format = wide ? RegFileFormat::Unicode : RegFileFormat::Utf8;
    std::u16string h5, h4;
    Utf8ToWideStrict(kHeader5, h5);
    Utf8ToWideStrict(kHeader4, h4);
    if (header == h4) {
        format = RegFileFormat::Regedit4;
    } else if (header != h5) {
        error = {
            1, "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""};
        return false;
    }
    Parser parser(lines, format);
    if (!parser.Run(error)) return false;
    out = parser.Take();
    return true;
}

bool FormatRegValueLine(const RegFileValue& value, RegFileFormat format, std::string& line, std::string& error) {
    return FormatValue(value, format, line, error);
}

bool WriteRegFile(const RegFile& file, RegFileFormat format, std::string& bytes, std::string& error) {
    std::string text(format == RegFileFormat::Regedit4 ? kHeader4 : kHeader5);
    text += "\r\n\r\n";
    for (const RegFileKey& key : file.Keys) {
        std::vector<std::u16string_view> parts;
        if (const RegNameProblem p = SplitRegistryPath(key.Path, parts); p != RegNameProblem::None) {
            error = "key \"" + Shown(key.Path) + "\" cannot be written to a registry file: " + RegNameProblemText(p);
            return false;
        }
        text += KeyLine(key);
        text += "\r\n";
        for (const RegFileValue& value : key.Values) {
            std::string line;
            if (!FormatValue(value, format, line, error)) {
                error = KeyLine(key) + " \"" + Shown(value.Name) + "\": " + error;
                return false;
            }
            text += line;
            text += "\r\n";
        }
        text += "\r\n";
    }
    if (format != RegFileFormat::Unicode) {
        bytes = std::move(text);
        return true;
    }
    std::u16string wide;
    Utf8ToWideStrict(text, wide);  // built from well-formed pieces
    bytes = "\xFF\xFE" + WideToUtf16Le(wide);
    return true;
}
