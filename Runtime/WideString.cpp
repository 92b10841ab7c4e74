// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Runtime/WideString.h"

#include <cstdint>
#include <cstring>

std::size_t WStrLen(const WCHAR* s) {
    if (s == nullptr) return 0;
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

void WStrCopy(WCHAR* dst, std::size_t cch, const WCHAR* src) {
    if (dst == nullptr || cch == 0) return;
    std::size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < cch && src[i] != 0; ++i) dst[i] = src[i];
    }
    dst[i] = 0;
}

void WStrAppend(WCHAR* dst, std::size_t cch, const WCHAR* src) {
    if (dst == nullptr || cch == 0) return;
    std::size_t len = 0;
    while (len < cch && dst[len] != 0) ++len;
    if (len == cch) {  // not terminated within its room: terminate at the end
        dst[cch - 1] = 0;
        return;
    }
    WStrCopy(dst + len, cch - len, src);
}

namespace {
WCHAR FoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }
}  // namespace

int WStrICmp(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (;; ++a, ++b) {
        const WCHAR x = FoldAscii(*a);
        const WCHAR y = FoldAscii(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

const WCHAR* WStrRChr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    if (s == nullptr) return nullptr;
    for (; *s != 0; ++s) {
        if (*s == c) found = s;
    }
    return found;
}

namespace {

// Decodes one code point from UTF-16 at s[i], advancing i.
char32_t NextCodePoint(const WCHAR* s, std::size_t len, std::size_t& i) {
    const char32_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (i < len && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            const char32_t low = s[i++];
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        return 0xFFFD;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

std::size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Narrows a run of ASCII characters sixteen at a time (most of a log line is ASCII): returns
// how many of src[i..srcLen) it wrote to dst[out..], stopping before the first block that
// holds a character above U+007F or does not fit in front of the terminator.
std::size_t NarrowAscii(const WCHAR* src, std::size_t i, std::size_t srcLen, char* dst, std::size_t out,
                        std::size_t cap) {
    using Wide = std::uint16_t __attribute__((vector_size(16)));
    using Narrow = std::uint8_t __attribute__((vector_size(8)));
    constexpr std::size_t kBlock = 2 * sizeof(Wide) / sizeof(WCHAR);
    const std::size_t fromSource = (srcLen - i) / kBlock;
    const std::size_t fromRoom = (cap - out - 1) / kBlock;
    const std::size_t blocks = fromSource < fromRoom ? fromSource : fromRoom;
    const WCHAR* in = src + i;
    char* to = dst + out;
    std::size_t b = 0;
    for (; b < blocks; ++b) {
        Wide low;
        Wide high;
        std::memcpy(&low, in + b * kBlock, sizeof low);
        std::memcpy(&high, in + b * kBlock + kBlock / 2, sizeof high);
        const Wide above = (low | high) & 0xFF80;
        std::uint64_t halves[2];
        std::memcpy(halves, &above, sizeof halves);
        if ((halves[0] | halves[1]) != 0) break;
        const Narrow lowBytes = __builtin_convertvector(low, Narrow);
        const Narrow highBytes = __builtin_convertvector(high, Narrow);
        std::memcpy(to + b * kBlock, &lowBytes, sizeof lowBytes);
        std::memcpy(to + b * kBlock + kBlock / 2, &highBytes, sizeof highBytes);
    }
    return b * kBlock;
}

}  // namespace

std::size_t Utf16ToUtf8(const WCHAR* src, std::size_t srcLen, char* dst, std::size_t cap) {
    if (dst == nullptr || cap == 0) return 0;
    std::size_t out = 0;
    std::size_t i = 0;
    while (src != nullptr && i < srcLen) {
        if (src[i] < 0x80) {
            const std::size_t n = NarrowAscii(src, i, srcLen, dst, out, cap);
            i += n;
            out += n;
            if (i == srcLen) break;
        }
        char bytes[4];
        const std::size_t n = EncodeUtf8(NextCodePoint(src, srcLen, i), bytes);
        if (out + n + 1 > cap) break;
        for (std::size_t k = 0; k < n; ++k) dst[out++] = bytes[k];
    }
    dst[out] = 0;
    return out;
}

std::string WideToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char bytes[4];
        const std::size_t n = EncodeUtf8(NextCodePoint(s.data(), s.size(), i), bytes);
        out.append(bytes, n);
    }
    return out;
}

std::u16string Utf8ToWide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto bad = [&out]() { out.push_back(u'\uFFFD'); };
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<WCHAR>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            bad();
            ++i;
            continue;
        }
        if (i + extra >= s.size()) {
            bad();
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad();
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR>(cp));
        }
    }
    return out;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool Utf16ToUtf8Strict(std::u16string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        AppendUtf8(out, cp);
    }
    return true;
}
