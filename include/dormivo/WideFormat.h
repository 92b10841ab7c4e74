// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The system's wide formatter, with the device's wide-printf meaning: in a wide format %s
// is a wide string.
//
// Conversions: %d %i %u %x %X %c %s %%; flags 0 and -; width; precision (digits for
// numbers, characters for %s); the length modifiers h, l and ll are accepted and ignored.
// Output is cut at capacity - 1 characters and always terminated.
//
// Type safety: a literal format is checked against its arguments when the program is
// compiled (WFormat's consteval constructor): a conversion without an argument, an
// argument without a conversion, %s given a number or %d given a string do not compile.
// Arguments may be integers, enumerations and wide strings; anything else does not
// compile. A format known only at run time goes through RuntimeFormat; a mismatch there
// prints "?" for that conversion, a missing argument prints nothing: never undefined
// behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dormivo/Types.h"

struct FormatArg {
    enum class Kind : std::uint8_t { Absent, Integer, WString };
    Kind ArgKind = Kind::Absent;
    bool IsSigned = false;
    std::uint8_t Bytes = 0;       // width of the (promoted) integer type
    std::uint64_t Bits = 0;       // the integer, zero-extended from Bytes
    const WCHAR* Text = nullptr;  // the wide string (may be null)
};

namespace FormatDetail {

template <typename T>
struct AlwaysFalse : std::false_type {};

template <typename T>
constexpr FormatArg::Kind KindOf() {
    using U = std::remove_cvref_t<T>;
    using D = std::decay_t<U>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return FormatArg::Kind::Integer;
    } else if constexpr (std::is_same_v<D, const WCHAR*> || std::is_same_v<D, WCHAR*> ||
                         std::is_same_v<D, std::nullptr_t>) {
        return FormatArg::Kind::WString;
    } else {
        static_assert(AlwaysFalse<T>::value,
                      "format arguments are integers, enumerations or wide strings (const WCHAR*)");
        return FormatArg::Kind::Absent;
    }
}

// Deliberately not constexpr: reaching one of these in the consteval check stops the build
// with its name in the error. Defined (empty), so that every name the SDK declares links.
inline void FormatStringHasTooFewArguments() {}
inline void FormatStringHasTooManyArguments() {}
inline void FormatStringExpectsInteger() {}
inline void FormatStringExpectsWideString() {}
inline void FormatStringHasUnsupportedConversion() {}

template <typename... Args>
consteval void CheckFormat(const WCHAR* f) {
    constexpr FormatArg::Kind kinds[] = {KindOf<Args>()..., FormatArg::Kind::Absent};
    constexpr std::size_t count = sizeof...(Args);
    std::size_t next = 0;
    for (std::size_t i = 0; f[i] != 0; ++i) {
        if (f[i] != u'%') continue;
        ++i;
        if (f[i] == u'%') continue;
        while (f[i] == u'0' || f[i] == u'-') ++i;
        while (f[i] >= u'0' && f[i] <= u'9') ++i;
        if (f[i] == u'.') {
            ++i;
            while (f[i] >= u'0' && f[i] <= u'9') ++i;
        }
        while (f[i] == u'h' || f[i] == u'l') ++i;
        const WCHAR c = f[i];
        FormatArg::Kind want = FormatArg::Kind::Absent;
        if (c == u'd' || c == u'i' || c == u'u' || c == u'x' || c == u'X' || c == u'c') {
            want = FormatArg::Kind::Integer;
        } else if (c == u's') {
            want = FormatArg::Kind::WString;
        } else {
            FormatStringHasUnsupportedConversion();
            return;
        }
        if (next >= count) {
            FormatStringHasTooFewArguments();
            return;
        }
        if (kinds[next] != want) {
            if (want == FormatArg::Kind::Integer)
                FormatStringExpectsInteger();
            else
                FormatStringExpectsWideString();
            return;
        }
        ++next;
    }
    if (next != count) FormatStringHasTooManyArguments();
}

}  // namespace FormatDetail

// A format known only at run time (for example a text that is itself the message).
struct RuntimeFormat {
    const WCHAR* Text;
};

template <typename... Args>
struct WFormat {
    const WCHAR* Text;

    template <std::size_t N>
    consteval WFormat(const WCHAR (&text)[N]) : Text(text) {  // NOLINT: implicit on purpose
        FormatDetail::CheckFormat<Args...>(text);
    }
    WFormat(RuntimeFormat runtime) : Text(runtime.Text) {}  // NOLINT: implicit on purpose
};

template <typename T>
constexpr FormatArg MakeFormatArg(const T& value) {
    using U = std::remove_cvref_t<T>;
    constexpr FormatArg::Kind kind = FormatDetail::KindOf<T>();
    FormatArg a;
    a.ArgKind = kind;
    if constexpr (kind == FormatArg::Kind::Integer) {
        if constexpr (std::is_enum_v<U>) {
            return MakeFormatArg(static_cast<std::underlying_type_t<U>>(value));
        } else {
            // Integer promotion as for a C variadic call: smaller types travel as 32 bits.
            using P = std::conditional_t<(sizeof(U) < 4),
                                         std::conditional_t<std::is_signed_v<U>, std::int32_t, std::uint32_t>, U>;
            using UP = std::make_unsigned_t<std::conditional_t<std::is_same_v<P, bool>, std::uint32_t, P>>;
            a.IsSigned = std::is_signed_v<P>;
            a.Bytes = static_cast<std::uint8_t>(sizeof(P));
            a.Bits = static_cast<std::uint64_t>(static_cast<UP>(static_cast<P>(value)));
        }
    } else {
        if constexpr (std::is_same_v<U, std::nullptr_t>) {
            a.Text = nullptr;
        } else {
            a.Text = value;
        }
    }
    return a;
}

// Formats into out (capacity cch characters, terminator included). Returns the number of
// characters written, without the terminator. *truncated, when given, tells whether the
// whole text did not fit. Exported by libdormivo-platform.so (each of this project's
// modules also keeps a copy of its own).
__attribute__((visibility("default"))) std::size_t FormatWideV(WCHAR* out, std::size_t cch, const WCHAR* format,
                                                               const FormatArg* args, std::size_t count,
                                                               bool* truncated = nullptr);

template <typename... Args>
std::size_t FormatWide(WCHAR* out, std::size_t cch, WFormat<std::type_identity_t<Args>...> format,
                       const Args&... args) {
    const FormatArg packed[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    return FormatWideV(out, cch, format.Text, packed, sizeof...(Args));
}
