// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "ValueData.h"

#include <cctype>
#include <cstdio>

#include "Platform/registry/RegFile.h"
#include "Runtime/WideString.h"
#include "dormivo/Registry.h"
#include "tools/common/ToolSupport.h"

namespace RegTool {
namespace {

struct TypeName {
    const char* Name;
    DWORD Type;
};

constexpr TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD},
};

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    std::size_t i = 0;
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return false;
    unsigned long long n = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (n > (max - d) / base) return false;
        n = n * base + d;
    }
    out = n;
    return true;
}

bool ToWide(const std::string& text, std::u16string& wide) {
    // Strict: a byte that is not UTF-8 is refused, not replaced.
    wide = Utf8ToWide(text);
    return WideToUtf8(wide) == text;
}

void AppendWide(std::vector<BYTE>& bytes, const std::u16string& s) {
    for (const char16_t c : s) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Hex bytes: items separated by commas or blanks, each one byte of one or two digits
// ("1,2,a,ff", "0a 1b"), or one run of digits without any separator, two a byte ("0a1b2c").
bool EncodeBytes(const std::string& data, std::vector<BYTE>& bytes, std::string& error) {
    std::vector<std::string> items;
    bool separated = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = data.find(',', start);
        const std::string piece = data.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t words = 0;
        for (std::size_t i = 0; i < piece.size();) {
            if (IsBlank(piece[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < piece.size() && !IsBlank(piece[end])) ++end;
            items.push_back(piece.substr(i, end - i));
            ++words;
            i = end;
        }
        separated = separated || words > 1 || comma != std::string::npos;
        if (words == 0 && (comma != std::string::npos || start > 0)) {
            error = "\"" + ToolSupport::Shown(data) + "\" has an empty item between its commas";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    bytes.clear();
    for (const std::string& item : items) {
        bool hex = !item.empty();
        for (const char c : item) hex = hex && HexDigit(c) >= 0;
        const bool run = !separated && hex && item.size() > 2 && item.size() % 2 == 0;
        if (!hex || (item.size() > 2 && !run)) {
            error = "\"" + ToolSupport::Shown(item) + "\" is not a byte: give each byte as one or two hexadecimal " +
                    "digits, with commas or blanks between them (0a,1b,2c), or all bytes as one run of " +
                    "two digits each (0a1b2c)";
            return false;
        }
        if (item.size() <= 2) {
            bytes.push_back(
                static_cast<BYTE>(item.size() == 1 ? HexDigit(item[0]) : HexDigit(item[0]) * 16 + HexDigit(item[1])));
            continue;
        }
        for (std::size_t i = 0; i < item.size(); i += 2) {
            bytes.push_back(static_cast<BYTE>(HexDigit(item[i]) * 16 + HexDigit(item[i + 1])));
        }
    }
    return true;
}

}  // namespace

bool ParseTypeName(const std::string& name, DWORD& type) {
    std::string upper;
    for (const char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (const TypeName& t : kTypes) {
        if (upper == t.Name) {
            type = t.Type;
            return true;
        }
    }
    return false;
}

bool EncodeData(DWORD type, const std::string& data, std::vector<BYTE>& bytes, std::string& error) {
    bytes.clear();
    switch (type) {
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
        case REG_QWORD: {
            const bool wide = type == REG_QWORD;
            unsigned long long n = 0;
            if (!ParseNumber(data, wide ? ~0ull : 0xFFFFFFFFull, n)) {
                error = "\"" + ToolSupport::Shown(data) + "\" is not a " + (wide ? "64" : "32") +
                        "-bit number (decimal, or hexadecimal after 0x)";
                return false;
            }
            const int size = wide ? 8 : 4;
            for (int i = 0; i < size; ++i) bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
            if (type == REG_DWORD_BIG_ENDIAN) std::swap(bytes[0], bytes[3]), std::swap(bytes[1], bytes[2]);
            return true;
        }
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            std::u16string wide;
            if (!ToWide(data, wide)) {
                error = "the data is not valid UTF-8 text";
                return false;
            }
            if (type != REG_MULTI_SZ) {
                wide.push_back(0);
                AppendWide(bytes, wide);
                return true;
            }
            // Strings separated by the two characters \0, as registry tools take them.
            std::u16string list;
            std::size_t start = 0;
            for (;;) {
                const std::size_t sep = wide.find(u"\\0", start);
                const std::u16string item =
                    wide.substr(start, sep == std::u16string::npos ? std::u16string::npos : sep - start);
                if (!item.empty()) {
                    list += item;
                    list.push_back(0);
                }
                if (sep == std::u16string::npos) break;
                start = sep + 2;
            }
            list.push_back(0);
            AppendWide(bytes, list);
            return true;
        }
        default: return EncodeBytes(data, bytes, error);
    }
}

std::string ErrorText(LONG code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND: return "not found";
        case ERROR_ACCESS_DENIED: return "access denied";
        case ERROR_INVALID_HANDLE: return "invalid key handle";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "out of memory";
        case ERROR_INVALID_PARAMETER: return "invalid name or data";
        case ERROR_BAD_PATHNAME: return "bad key path (empty key name)";
        case ERROR_DISK_FULL: return "the disk is full";
        case ERROR_BUSY: return "the registry is busy (another process holds it too long)";
        case ERROR_MORE_DATA: return "more data than room";
        case ERROR_BADDB: return "the registry database is damaged or not a registry";
        case ERROR_CANTOPEN: return "the registry database cannot be opened";
        case ERROR_CANTREAD: return "the registry database cannot be read";
        case ERROR_CANTWRITE: return "the registry database cannot be written";
        case ERROR_KEY_DELETED: return "the key was deleted";
        default: {
            // The platform's own sentence, as part of ours.
            std::string text = ToolSupport::SystemErrorText(static_cast<unsigned long>(code));
            if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return text;
        }
    }
}

}  // namespace RegTool
