// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The text vocabulary of the tree: bounded wide-string helpers, the UTF-16/UTF-8 conversions
// of the Linux boundary (strict ones that refuse what is not well-formed, lenient ones that put
// U+FFFD in its place), UTF-16LE bytes, and the registry's rule for names that differ only in
// case (ASCII letters fold, nothing else does). Every part of the tree uses these, so that
// they agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dormivo/Types.h"

struct FormatArg;

std::size_t WStrLen(const WCHAR* s);
// Copies at most cch - 1 characters of src into dst and always terminates it (when cch > 0);
// a longer source is cut, never refused. A null src copies nothing.
void WStrCopy(WCHAR* dst, std::size_t cch, const WCHAR* src);
// Appends as much of src as fits in a dst of cch characters, always terminated.
void WStrAppend(WCHAR* dst, std::size_t cch, const WCHAR* src);
// Compares without regard to the case of ASCII letters: <0, 0, >0.
int WStrICmp(const WCHAR* a, const WCHAR* b);
// The case rule of registry names, window classes and registry paths: A-Z fold to a-z.
constexpr WCHAR FoldAsciiCase(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }
constexpr char FoldAsciiCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Pointer to the last occurrence of c in s, or null.
const WCHAR* WStrRChr(const WCHAR* s, WCHAR c);

constexpr bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool IsSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// The code point of a high and a low surrogate.
constexpr std::uint32_t CombineSurrogates(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// True when a surrogate in s is not half of a pair: s cannot be said in UTF-8 as it stands.
bool HasUnpairedSurrogate(std::u16string_view s);

// The well-formed UTF-8 sequence that starts at text[at]: its length (1 to 4) and, when
// asked, its code point; 0 for a byte that starts none (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut by the end).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t* codePoint = nullptr);

// UTF-16 to UTF-8 into a fixed buffer (cap bytes, terminator included); unpaired surrogates
// become U+FFFD; a character that does not fit whole is left out. Returns the bytes written.
std::size_t Utf16ToUtf8(const WCHAR* src, std::size_t srcLen, char* dst, std::size_t cap);
// One code point (at most 0x10FFFF) as UTF-8 into out (room for 4 bytes); its length.
std::size_t EncodeUtf8(char32_t cp, char* out);
// Narrows up to `blocks` blocks of kNarrowBlockChars characters from src into dst, each block
// of characters U+0001 to U+007F only; stops in front of the first block that holds a
// terminator or any other character. Returns the characters narrowed. Reads whole blocks:
// the caller sees that every block it asks for may be read.
inline constexpr std::size_t kNarrowBlockChars = 16;
std::size_t NarrowAsciiBlocks(const WCHAR* src, char* dst, std::size_t blocks);
// FormatWideV's text, capacity cch UTF-16 units (terminator included) as there, given as the
// UTF-8 that Utf16ToUtf8 makes of it: out holds 3 * (cch - 1) + 1 bytes. Returns the bytes
// written, without the terminator. (In WideFormat.cpp, beside the formatter.)
std::size_t FormatUtf8V(char* out, std::size_t cch, const WCHAR* format, const FormatArg* args, std::size_t count);
std::string WideToUtf8(std::u16string_view s);
// Invalid UTF-8 bytes become U+FFFD, one for each byte.
std::u16string Utf8ToWide(std::string_view s);
// Strict UTF-8 to UTF-16 into out (cleared first): false at the first byte that starts no
// well-formed sequence.
bool Utf8ToWideStrict(std::string_view in, std::u16string& out);

// One code point (at most 0x10FFFF) appended as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);
// Strict UTF-16 to UTF-8 into out (cleared first): false for an unpaired surrogate, which
// cannot be said in UTF-8.
bool Utf16ToUtf8Strict(std::u16string_view in, std::string& out);

// UTF-16LE bytes: the unit at bytes[2i], bytes[2i + 1]; all the whole units of bytes (an odd
// last byte is left out); text to its bytes.
inline WCHAR Utf16LeUnitAt(std::string_view bytes, std::size_t i) {
    return static_cast<WCHAR>(static_cast<unsigned char>(bytes[2 * i]) |
                              (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
}
std::u16string Utf16LeToWide(std::string_view bytes);
std::string WideToUtf16Le(std::u16string_view text);
