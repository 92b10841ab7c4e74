// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Bounded wide-string helpers and the UTF-16/UTF-8 conversions of the Linux boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dormivo/Types.h"

std::size_t WStrLen(const WCHAR* s);
// Copies at most cch - 1 characters of src into dst and always terminates it (when cch > 0);
// a longer source is cut, never refused. A null src copies nothing.
void WStrCopy(WCHAR* dst, std::size_t cch, const WCHAR* src);
// Appends as much of src as fits in a dst of cch characters, always terminated.
void WStrAppend(WCHAR* dst, std::size_t cch, const WCHAR* src);
// Compares without regard to the case of ASCII letters: <0, 0, >0.
int WStrICmp(const WCHAR* a, const WCHAR* b);
// Pointer to the last occurrence of c in s, or null.
const WCHAR* WStrRChr(const WCHAR* s, WCHAR c);

// UTF-16 to UTF-8 into a fixed buffer (cap bytes, terminator included); unpaired surrogates
// become U+FFFD; a character that does not fit whole is left out. Returns the bytes written.
std::size_t Utf16ToUtf8(const WCHAR* src, std::size_t srcLen, char* dst, std::size_t cap);
std::string WideToUtf8(std::u16string_view s);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToWide(std::string_view s);

// One code point (at most 0x10FFFF) appended as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);
// Strict UTF-16 to UTF-8 into out (cleared first): false for an unpaired surrogate, which
// cannot be said in UTF-8.
bool Utf16ToUtf8Strict(std::u16string_view in, std::string& out);
