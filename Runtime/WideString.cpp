// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Runtime/WideString.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

int WStrICmp(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (;; ++a, ++b) {
        const WCHAR x = FoldAsciiCase(*a);
        const WCHAR y = FoldAsciiCase(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

namespace {
template <typename View>
bool EqualsFolded(View a, View b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
    }
    return true;
}
}  // namespace

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) { return EqualsFolded(a, b); }
bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return EqualsFolded(a, b); }

bool HasUnpairedSurrogate(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (IsHighSurrogate(s[i])) {
            if (i + 1 >= s.size() || !IsLowSurrogate(s[i + 1])) return true;
            ++i;
        } else if (IsLowSurrogate(s[i])) {
            return true;
        }
    }
    return false;
}

std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t* codePoint) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        if (codePoint != nullptr) *codePoint = b;
        return 1;
    }
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (n > text.size() - at) return 0;
    std::uint32_t cp = b & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp)) return 0;
    if (codePoint != nullptr) *codePoint = cp;
    return n;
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
    if (IsHighSurrogate(c)) {
        if (i < len && IsLowSurrogate(s[i])) {
            return CombineSurrogates(c, s[i++]);
        }
        return 0xFFFD;
    }
    if (IsLowSurrogate(c)) return 0xFFFD;
    return c;
}

// The ASCII run at src[i..srcLen) narrowed block by block (most of a log line is ASCII): how
// many characters it wrote to dst[out..], stopping before the first block that holds a
// character outside U+0001 to U+007F or does not fit in front of the terminator.
std::size_t NarrowAscii(const WCHAR* src, std::size_t i, std::size_t srcLen, char* dst, std::size_t out,
                        std::size_t cap) {
    const std::size_t fromSource = (srcLen - i) / kNarrowBlockChars;
    const std::size_t fromRoom = (cap - out - 1) / kNarrowBlockChars;
    return NarrowAsciiBlocks(src + i, dst + out, fromSource < fromRoom ? fromSource : fromRoom);
}

}  // namespace

std::size_t NarrowAsciiBlocks(const WCHAR* src, char* dst, std::size_t blocks) {
    using Wide = std::uint16_t __attribute__((vector_size(16)));
    static_assert(2 * sizeof(Wide) / sizeof(WCHAR) == kNarrowBlockChars);
    constexpr std::size_t kHalf = kNarrowBlockChars / 2;
    std::size_t k = 0;
    for (; k < blocks; ++k) {
        const WCHAR* in = src + k * kNarrowBlockChars;
        char* to = dst + k * kNarrowBlockChars;
        Wide low;
        Wide high;
        std::memcpy(&low, in, sizeof low);
        std::memcpy(&high, in + kHalf, sizeof high);
        // U+0001 to U+007F, less one, are the values below 0x80 (a terminator wraps round).
        const Wide other = ((low - 1) | (high - 1)) & 0xFF80;
        std::uint64_t halves[2];
        std::memcpy(halves, &other, sizeof halves);
        if ((halves[0] | halves[1]) != 0) break;
#if defined(__SSE2__)
        __m128i lowWords;
        __m128i highWords;
        std::memcpy(&lowWords, &low, sizeof low);
        std::memcpy(&highWords, &high, sizeof high);
        const __m128i bytes = _mm_packus_epi16(lowWords, highWords);
        std::memcpy(to, &bytes, sizeof bytes);
#else
        using Narrow = std::uint8_t __attribute__((vector_size(8)));
        const Narrow lowBytes = __builtin_convertvector(low, Narrow);
        const Narrow highBytes = __builtin_convertvector(high, Narrow);
        std::memcpy(to, &lowBytes, sizeof lowBytes);
        std::memcpy(to + kHalf, &highBytes, sizeof highBytes);
#endif
    }
    return k * kNarrowBlockChars;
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

std::size_t Utf16ToUtf8(const WCHAR* src, std::size_t srcLen, char* dst, std::size_t cap) {
    if (dst == nullptr || cap == 0) return 0;
    std::size_t out = 0;
    std::size_t i = 0;
    while (src != nullptr && i < srcLen) {
        if (src[i] < 0x80) {
            const std::size_t n = NarrowAscii(src, i, srcLen, dst, out, cap);
            i += n;
            out += n;
            // The ASCII that is left in front of a block (a line's last few characters).
            while (i < srcLen && src[i] < 0x80 && out + 1 < cap) dst[out++] = static_cast<char>(src[i++]);
            if (i == srcLen || src[i] < 0x80) break;  // the end, or no room for more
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

namespace {
void AppendUtf16(std::u16string& out, std::uint32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<WCHAR>(cp));
    }
}
}  // namespace

std::u16string Utf8ToWide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = Utf8SequenceAt(s, i, &cp);
        AppendUtf16(out, n == 0 ? 0xFFFD : cp);
        i += n == 0 ? 1 : n;
    }
    return out;
}

bool Utf8ToWideStrict(std::string_view in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = Utf8SequenceAt(in, i, &cp);
        if (n == 0) return false;
        AppendUtf16(out, cp);
        i += n;
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    char bytes[4];
    out.append(bytes, EncodeUtf8(cp, bytes));
}

bool Utf16ToUtf8Strict(std::u16string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        std::uint32_t cp = in[i];
        if (IsHighSurrogate(cp)) {
            if (i + 1 >= in.size() || !IsLowSurrogate(in[i + 1])) return false;
            cp = CombineSurrogates(cp, in[i + 1]);
            ++i;
        } else if (IsLowSurrogate(cp)) {
            return false;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

std::u16string Utf16LeToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) out.push_back(Utf16LeUnitAt(bytes, i));
    return out;
}

std::string WideToUtf16Le(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const WCHAR c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}
