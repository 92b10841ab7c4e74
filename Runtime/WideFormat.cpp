// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "dormivo/WideFormat.h"

#include <cstring>

#include "Runtime/WideString.h"

// Under the sanitizers a string is read one character at a time, so that they check every
// character read; otherwise in aligned blocks (CopyWide).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DORMIVO_CHARACTER_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define DORMIVO_CHARACTER_SCAN 1
#endif
#endif

namespace {

#ifndef DORMIVO_CHARACTER_SCAN
using Block = std::uint16_t __attribute__((vector_size(16)));
using Mask = std::int16_t __attribute__((vector_size(16)));

// The index of the first terminator in a block (8 when it has none).
std::size_t FirstZero(const Block& block) {
    const Mask zero = block == 0;
    std::uint64_t halves[2];
    std::memcpy(halves, &zero, sizeof halves);
    if (halves[0] != 0) return static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 16;
    if (halves[1] != 0) return 4 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 16;
    return 8;
}
#endif

// Copies the characters of src in front of its terminator, at most max of them, and returns
// how many it copied. Reads no character at or beyond src[max]. Apart from a few characters
// at the start it works on aligned 16-byte blocks, two at a time: an aligned block (or pair)
// never spans two pages, so the one that holds the terminator can be read whole, though it
// reaches past it.
std::size_t CopyWide(WCHAR* dst, const WCHAR* src, std::size_t max) {
    std::size_t n = 0;
#ifndef DORMIVO_CHARACTER_SCAN
    constexpr std::size_t kStep = 2 * sizeof(Block) / sizeof(WCHAR);
    while (n < max && (reinterpret_cast<std::uintptr_t>(src + n) % sizeof(Block)) != 0) {
        if (src[n] == 0) return n;
        dst[n] = src[n];
        ++n;
    }
    if (n + kStep / 2 <= max && (reinterpret_cast<std::uintptr_t>(src + n) % (2 * sizeof(Block))) != 0) {
        // One block on its own brings the pairs to their alignment.
        Block block;
        std::memcpy(&block, src + n, sizeof block);
        const std::size_t end = FirstZero(block);
        if (end < kStep / 2) {  // the terminator is in this block: what is in front of it
            std::memcpy(dst + n, &block, end * sizeof(WCHAR));
            return n + end;
        }
        std::memcpy(dst + n, &block, sizeof block);
        n += kStep / 2;
    }
    const std::size_t steps = (max - n) / kStep;
    for (std::size_t k = 0; k < steps; ++k, n += kStep) {
        Block low;
        Block high;
        std::memcpy(&low, src + n, sizeof low);
        std::memcpy(&high, src + n + kStep / 2, sizeof high);
        const Mask zero = (low == 0) | (high == 0);
        std::uint64_t halves[2];
        std::memcpy(halves, &zero, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            // The terminator is in this pair: the characters in front of it, in one or two
            // block copies.
            const std::size_t inLow = FirstZero(low);
            const std::size_t end = inLow < kStep / 2 ? inLow : kStep / 2 + FirstZero(high);
            std::memcpy(dst + n, src + n, end * sizeof(WCHAR));
            return n + end;
        }
        std::memcpy(dst + n, &low, sizeof low);
        std::memcpy(dst + n + kStep / 2, &high, sizeof high);
    }
#endif
    for (; n < max && src[n] != 0; ++n) dst[n] = src[n];
    return n;
}

// The room of a bounded text of cch UTF-16 units, terminator included, counted in units:
// what a sink has taken, and whether anything was cut.
class UnitRoom {
  public:
    explicit UnitRoom(std::size_t cch) : cch_(cch), room_(cch == 0 ? 0 : cch - 1) {}
    std::size_t Room() const { return room_ - len_; }
    void MarkCut() { cut_ = true; }
    bool Cut() const { return cut_; }

  protected:
    // How many of n more units fit; remembers a cut.
    std::size_t Fit(std::size_t n) {
        const std::size_t room = room_ - len_;
        if (n <= room) return n;
        cut_ = true;
        return room;
    }
    // One more unit, if it fits.
    bool TakeOne() {
        if (len_ < room_) {
            ++len_;
            return true;
        }
        cut_ = true;
        return false;
    }

    const std::size_t cch_;
    const std::size_t room_;
    std::size_t len_ = 0;
    bool cut_ = false;
};

// Appends to a bounded buffer; remembers whether anything was cut.
class Sink : public UnitRoom {
  public:
    Sink(WCHAR* out, std::size_t cch) : UnitRoom(cch), out_(out) {}

    void Put(WCHAR c) {
        if (TakeOne()) out_[len_ - 1] = c;
    }
    void Repeat(WCHAR c, std::size_t n) {
        const std::size_t fits = Fit(n);
        for (std::size_t i = 0; i < fits; ++i) out_[len_ + i] = c;
        len_ += fits;
    }
    // Copies a run of characters at once: most of a line is literal text and %s values.
    void Append(const WCHAR* text, std::size_t n) {
        const std::size_t fits = Fit(n);
        if (fits > 0) std::memcpy(out_ + len_, text, fits * sizeof(WCHAR));
        len_ += fits;
    }
    // Copies at most max characters of s in front of its terminator and returns how many.
    std::size_t CopyString(const WCHAR* s, std::size_t max) {
        const std::size_t n = CopyWide(out_ + len_, s, max);
        len_ += n;
        return n;
    }

    std::size_t Finish() {
        if (out_ != nullptr && cch_ > 0) out_[len_] = 0;
        return len_;
    }

  private:
    WCHAR* out_;
};

// The same text as Sink would hold, given as UTF-8: the room and the cut are counted in UTF-16
// units as there, and the units go out as Utf16ToUtf8 converts the whole text (a surrogate
// pair into one 4-byte sequence, also when its halves come from two pieces; an unpaired
// surrogate as U+FFFD). The output holds 3 bytes for each unit of room, and the terminator.
class Utf8Sink : public UnitRoom {
  public:
    Utf8Sink(char* out, std::size_t cch) : UnitRoom(cch), out_(out) {}

    void Put(WCHAR c) {
        if (TakeOne()) Unit(c);
    }
    void Repeat(WCHAR c, std::size_t n) {
        const std::size_t fits = Fit(n);
        for (std::size_t i = 0; i < fits; ++i) Unit(c);
        len_ += fits;
    }
    void Append(const WCHAR* text, std::size_t n) {
        const std::size_t fits = Fit(n);
        for (std::size_t i = 0; i < fits; ++i) Unit(text[i]);
        len_ += fits;
    }
    // As CopyWide, narrowing on the way: ASCII in aligned blocks of sixteen characters, read
    // whole as CopyWide reads them (an aligned block never spans two pages), anything else
    // one unit at a time.
    std::size_t CopyString(const WCHAR* s, std::size_t max) {
        std::size_t n = 0;
#ifndef DORMIVO_CHARACTER_SCAN
        constexpr std::size_t kStep = kNarrowBlockChars;
        while (n < max) {
            if (pending_ == 0) {
                // ASCII one by one up to an aligned pair of blocks, then block by block.
                char* const to = out_ + bytes_;
                std::size_t k = n;
                for (; k < max && reinterpret_cast<std::uintptr_t>(s + k) % (2 * sizeof(Block)) != 0; ++k) {
                    const WCHAR c = s[k];
                    if (static_cast<WCHAR>(c - 1) >= 0x7F) break;  // a terminator, or above U+007F
                    to[k - n] = static_cast<char>(c);
                }
                if (k < max && reinterpret_cast<std::uintptr_t>(s + k) % (2 * sizeof(Block)) == 0) {
                    k += NarrowAsciiBlocks(s + k, to + (k - n), (max - k) / kStep);
                }
                bytes_ += k - n;
                n = k;
                if (n == max) break;
            }
            if (s[n] == 0) break;
            Unit(s[n]);
            ++n;
        }
#else
        for (; n < max && s[n] != 0; ++n) Unit(s[n]);
#endif
        len_ += n;
        return n;
    }

    std::size_t Finish() {
        if (pending_ != 0) Encode(0xFFFD);
        pending_ = 0;
        if (out_ != nullptr && cch_ > 0) out_[bytes_] = 0;
        return bytes_;
    }

  private:
    void Encode(char32_t cp) { bytes_ += EncodeUtf8(cp, out_ + bytes_); }
    void Unit(WCHAR c) {
        if (pending_ != 0) {
            const char32_t high = pending_;
            pending_ = 0;
            if (IsLowSurrogate(c)) return Encode(CombineSurrogates(high, c));
            Encode(0xFFFD);
        }
        if (c < 0x80) {
            out_[bytes_++] = static_cast<char>(c);
        } else if (IsHighSurrogate(c)) {
            pending_ = c;
        } else {
            Encode(IsLowSurrogate(c) ? 0xFFFD : c);
        }
    }

    char* out_;
    std::size_t bytes_ = 0;  // UTF-8 bytes
    WCHAR pending_ = 0;      // a high surrogate whose low half may come next
};

struct Directive {
    bool LeftAlign = false;
    bool ZeroPad = false;
    std::size_t Width = 0;
    bool HasPrecision = false;
    std::size_t Precision = 0;
    WCHAR Conversion = 0;
};

template <typename Out>
void PutPadded(Out& sink, const Directive& dir, const WCHAR* body, std::size_t len, WCHAR pad) {
    const std::size_t fill = dir.Width > len ? dir.Width - len : 0;
    if (!dir.LeftAlign) sink.Repeat(pad, fill);
    sink.Append(body, len);
    if (dir.LeftAlign) sink.Repeat(u' ', fill);
}

// Reads no more of the string than the output can take (and never more than the precision):
// a long value cut at the buffer's end costs no more than the part that fits.
template <typename Out>
void PutString(Out& sink, const Directive& dir, const WCHAR* s) {
    static constexpr WCHAR kNull[] = u"(null)";
    if (s == nullptr) s = kNull;
    const std::size_t limit = dir.HasPrecision ? dir.Precision : static_cast<std::size_t>(-1);
    std::size_t fill = 0;
    if (dir.Width > 0 && !dir.LeftAlign) {
        // The padding in front needs the length, which matters only while it is below the width.
        std::size_t len = 0;
        const std::size_t bound = dir.Width < limit ? dir.Width : limit;
        while (len < bound && s[len] != 0) ++len;
        fill = dir.Width > len ? dir.Width - len : 0;
        sink.Repeat(u' ', fill);
    }
    const std::size_t room = sink.Room();
    const std::size_t bound = limit < room ? limit : room;
    const std::size_t copied = sink.CopyString(s, bound);
    if (copied == bound && bound < limit && s[copied] != 0) sink.MarkCut();
    if (dir.LeftAlign && dir.Width > copied) sink.Repeat(u' ', dir.Width - copied);
}

template <typename Out>
void PutInteger(Out& sink, const Directive& dir, const FormatArg& arg) {
    const unsigned bits = arg.Bytes * 8u;
    const std::uint64_t mask = bits >= 64 ? ~0ull : ((1ull << bits) - 1);
    std::uint64_t magnitude = arg.Bits & mask;
    bool negative = false;
    unsigned base = 10;
    bool upper = false;
    switch (dir.Conversion) {
        case u'd':
        case u'i':
            // Read the bits as a signed number of the argument's own width.
            if (bits > 0 && (magnitude >> (bits - 1)) & 1u) {
                negative = true;
                magnitude = (~magnitude + 1) & mask;
            }
            break;
        case u'u': break;
        case u'x': base = 16; break;
        case u'X':
            base = 16;
            upper = true;
            break;
        default: break;
    }
    // Digits from the last: base 16 by shifts, base 10 in 32 bits where the value fits, so
    // that no digit needs a 64-bit division.
    WCHAR digits[24];
    WCHAR* const end = digits + sizeof digits / sizeof digits[0];
    WCHAR* first = end;
    if (base == 16) {
        const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            *--first = static_cast<WCHAR>(alphabet[magnitude & 0xFu]);
            magnitude >>= 4;
        } while (magnitude != 0);
    } else if (magnitude <= 0xFFFFFFFFull) {
        std::uint32_t small = static_cast<std::uint32_t>(magnitude);
        do {
            *--first = static_cast<WCHAR>(u'0' + small % 10u);
            small /= 10u;
        } while (small != 0);
    } else {
        do {
            *--first = static_cast<WCHAR>(u'0' + magnitude % 10u);
            magnitude /= 10u;
        } while (magnitude != 0);
    }
    std::size_t n = static_cast<std::size_t>(end - first);
    if (dir.HasPrecision && dir.Precision == 0 && n == 1 && first[0] == u'0') n = 0;
    const std::size_t precisionZeros = dir.HasPrecision && dir.Precision > n ? dir.Precision - n : 0;

    const std::size_t signLen = negative ? 1 : 0;
    std::size_t zeros = precisionZeros;
    const bool zeroFill = dir.ZeroPad && !dir.LeftAlign && !dir.HasPrecision;
    if (zeroFill && dir.Width > signLen + n) zeros = dir.Width - signLen - n;
    const std::size_t total = signLen + zeros + n;
    const std::size_t fill = dir.Width > total ? dir.Width - total : 0;
    if (!dir.LeftAlign) sink.Repeat(u' ', fill);
    if (negative) sink.Put(u'-');
    sink.Repeat(u'0', zeros);
    sink.Append(first, n);
    if (dir.LeftAlign) sink.Repeat(u' ', fill);
}

template <typename Out>
void PutChar(Out& sink, const Directive& dir, const FormatArg& arg) {
    const WCHAR c = static_cast<WCHAR>(arg.Bits & 0xFFFFu);
    PutPadded(sink, dir, &c, 1, u' ');
}

template <typename Out>
bool Format(Out& sink, const WCHAR* format, const FormatArg* args, std::size_t count) {
    std::size_t next = 0;
    if (format == nullptr) format = u"";
    for (std::size_t i = 0; format[i] != 0; ++i) {
        if (format[i] != u'%') {
            std::size_t end = i + 1;
            while (format[end] != 0 && format[end] != u'%') ++end;
            sink.Append(format + i, end - i);
            i = end - 1;
            continue;
        }
        const std::size_t start = i;
        ++i;
        if (format[i] == u'%') {
            sink.Put(u'%');
            continue;
        }
        Directive dir;
        for (;; ++i) {
            if (format[i] == u'-')
                dir.LeftAlign = true;
            else if (format[i] == u'0')
                dir.ZeroPad = true;
            else
                break;
        }
        while (format[i] >= u'0' && format[i] <= u'9') {
            if (dir.Width < 100000) dir.Width = dir.Width * 10 + (format[i] - u'0');
            ++i;
        }
        if (format[i] == u'.') {
            dir.HasPrecision = true;
            ++i;
            while (format[i] >= u'0' && format[i] <= u'9') {
                if (dir.Precision < 100000) dir.Precision = dir.Precision * 10 + (format[i] - u'0');
                ++i;
            }
        }
        while (format[i] == u'h' || format[i] == u'l') ++i;
        dir.Conversion = format[i];
        const bool integerConversion = dir.Conversion == u'd' || dir.Conversion == u'i' || dir.Conversion == u'u' ||
                                       dir.Conversion == u'x' || dir.Conversion == u'X' || dir.Conversion == u'c';
        if (!integerConversion && dir.Conversion != u's') {
            // Not a conversion of ours: the text stands as written.
            for (std::size_t k = start; k < i; ++k) sink.Put(format[k]);
            if (format[i] == 0) break;
            sink.Put(format[i]);
            continue;
        }
        if (next >= count) continue;  // no argument: the conversion prints nothing
        const FormatArg& arg = args[next++];
        if (dir.Conversion == u's') {
            if (arg.ArgKind == FormatArg::Kind::WString)
                PutString(sink, dir, arg.Text);
            else
                sink.Put(u'?');
        } else if (arg.ArgKind != FormatArg::Kind::Integer) {
            sink.Put(u'?');
        } else if (dir.Conversion == u'c') {
            PutChar(sink, dir, arg);
        } else {
            PutInteger(sink, dir, arg);
        }
    }
    return sink.Cut();
}

}  // namespace

std::size_t FormatWideV(WCHAR* out, std::size_t cch, const WCHAR* format, const FormatArg* args, std::size_t count,
                        bool* truncated) {
    Sink sink(out, cch);
    const bool cut = Format(sink, format, args, count);
    if (truncated != nullptr) *truncated = cut;
    return sink.Finish();
}

std::size_t FormatUtf8V(char* out, std::size_t cch, const WCHAR* format, const FormatArg* args, std::size_t count) {
    Utf8Sink sink(out, cch);
    Format(sink, format, args, count);
    return sink.Finish();
}
