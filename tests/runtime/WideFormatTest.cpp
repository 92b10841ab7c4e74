// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Runtime/WideString.h"
#include "dormivo/WideFormat.h"

namespace {

template <typename... Args>
std::string Fmt(WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    WCHAR out[256];
    FormatWide(out, 256, format, args...);
    return WideToUtf8(out);
}

struct Case {
    std::string got;
    const char* want;
};

TEST(WideFormat, EveryConversionAndFlag) {
    const WCHAR* name = u"Dormivo";
    const WCHAR* none = nullptr;
    const Case cases[] = {
        {Fmt(u"%d|%i", -42, 7), "-42|7"},
        {Fmt(u"%u", -1), "4294967295"},  // a 32-bit argument read as unsigned
        {Fmt(u"%d", 0xFFFFFFFFu), "-1"},
        {Fmt(u"%x|%X", 0xBEEFu, 0xBEEFu), "beef|BEEF"},
        {Fmt(u"0x%08X", 0x00800000u), "0x00800000"},
        {Fmt(u"%02d:%02d:%02d:%03d", 9, 5, 0, 7), "09:05:00:007"},
        {Fmt(u"[%5d][%-5d][%05d]", 42, 42, -42), "[   42][42   ][-0042]"},
        {Fmt(u"[%.3d][%6.3d][%-06d]", 5, 5, 5), "[005][   005][5     ]"},
        {Fmt(u"[%s][%8s][%-8s][%.3s]", name, u"ab", u"ab", name), "[Dormivo][      ab][ab      ][Dor]"},
        {Fmt(u"[%s]", none), "[(null)]"},
        {Fmt(u"%c%c", u'o', 'k'), "ok"},
        {Fmt(u"100%%"), "100%"},
        {Fmt(u"%lu %ld %hd", 1u, -2, 3), "1 -2 3"},
        {Fmt(u"%llu", std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {Fmt(u"%d", std::int64_t{-9000000000}), "-9000000000"},
        {Fmt(u"%x", std::uint8_t{0xFF}), "ff"},
        {Fmt(u"%u", static_cast<signed char>(-1)), "4294967295"},  // promoted as in a C call
        {Fmt(u"%s%02X", u"Sample", 207u), "SampleCF"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, TextIsNeverReadAsAFormat) {
    // A value that holds conversions is printed as it stands.
    EXPECT_EQ(Fmt(u"[%s]", u"%s%d%n%%"), "[%s%d%n%%]");
}

TEST(WideFormat, RuntimeFormatsAreSafeWhateverTheyHold) {
    WCHAR out[64];
    // Missing arguments print nothing; a mismatch prints "?"; foreign conversions stand as written.
    FormatWide(out, 64, RuntimeFormat{u"a%sb%dc"});
    EXPECT_EQ(WideToUtf8(out), "abc");
    FormatWide(out, 64, RuntimeFormat{u"%s|%d"}, 5, u"x");
    EXPECT_EQ(WideToUtf8(out), "?|?");
    FormatWide(out, 64, RuntimeFormat{u"%p %n %f %"});
    EXPECT_EQ(WideToUtf8(out), "%p %n %f %");
    FormatWide(out, 64, RuntimeFormat{u"0x2a"});
    EXPECT_EQ(WideToUtf8(out), "0x2a");
    FormatWide(out, 64, RuntimeFormat{nullptr});
    EXPECT_EQ(WideToUtf8(out), "");
}

TEST(WideFormat, CutsAtCapacityAndAlwaysTerminates) {
    WCHAR out[8];
    bool cut = false;
    const FormatArg arg = MakeFormatArg(u"abcdefghij");
    std::size_t n = FormatWideV(out, 8, u"%s", &arg, 1, &cut);
    EXPECT_EQ(n, 7u);
    EXPECT_TRUE(cut);
    EXPECT_EQ(WideToUtf8(out), "abcdefg");

    n = FormatWideV(out, 8, u"1234567", nullptr, 0, &cut);
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(cut);  // exactly capacity - 1 fits whole

    out[0] = u'x';
    n = FormatWideV(out, 1, u"abc", nullptr, 0, &cut);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(cut);
    EXPECT_EQ(out[0], 0);

    out[0] = u'x';
    EXPECT_EQ(FormatWideV(out, 0, u"abc", nullptr, 0, &cut), 0u);
    EXPECT_EQ(out[0], u'x');  // no room at all: nothing written

    // Padding and numbers are cut too, never overrun.
    WCHAR small[4];
    FormatWide(small, 4, u"%010d", 5);
    EXPECT_EQ(WideToUtf8(small), "000");
    FormatWide(small, 4, u"%99999s", u"a");
    EXPECT_EQ(WideToUtf8(small), "   ");
}

// A string value placed at the very end of a readable page, with a page that cannot be read
// right behind it: formatting it faults if it reads a character beyond the value.
class ValueAtPageEnd {
  public:
    explicit ValueAtPageEnd(std::u16string_view text) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        ::mprotect(base_ + page_, page_, PROT_NONE);
        value_ = reinterpret_cast<WCHAR*>(base_ + page_) - text.size();
        std::memcpy(value_, text.data(), text.size() * sizeof(WCHAR));
    }
    ~ValueAtPageEnd() {
        if (base_ != nullptr) ::munmap(base_, 2 * page_);
    }
    const WCHAR* Value() const { return value_; }

  private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    WCHAR* value_ = nullptr;
};

TEST(WideFormat, AStringValueIsReadNoFurtherThanItsPrecisionOrTheRoomLeft) {
    // No terminator: the precision, or the room of the output, is the only end.
    const ValueAtPageEnd four(u"abcd");
    const ValueAtPageEnd long40(std::u16string(40, u'x'));
    ASSERT_NE(four.Value(), nullptr);
    ASSERT_NE(long40.Value(), nullptr);
    struct Case {
        const char* name;
        std::size_t cch;
        const WCHAR* format;
        const WCHAR* value;
        std::string want;
        bool cut;
    };
    const Case cases[] = {
        {"precision equal to the length", 64, u"[%.4s]", four.Value(), "[abcd]", false},
        {"precision, left-aligned in a width", 64, u"[%-6.4s]", four.Value(), "[abcd  ]", false},
        {"precision, right-aligned in a width", 64, u"[%6.4s]", four.Value(), "[  abcd]", false},
        {"precision of 40 characters in blocks", 64, u"%.40s", long40.Value(), std::string(40, 'x'), false},
        {"the room ends the read", 17, u"%s", long40.Value(), std::string(16, 'x'), true},
        {"the room ends the read after a width", 17, u"%3s", long40.Value(), std::string(16, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR out[64];
        bool cut = false;
        const FormatArg arg = MakeFormatArg(c.value);
        const std::size_t n = FormatWideV(out, c.cch, c.format, &arg, 1, &cut);
        EXPECT_EQ(WideToUtf8(out), c.want);
        EXPECT_EQ(n, c.want.size());
        EXPECT_EQ(cut, c.cut);
    }
}

TEST(WideFormat, StringValuesOfEveryLengthAndAlignmentCopyWhole) {
    // The copy works on aligned blocks: every start offset and length around a block's size
    // gives the value exactly, and a cut at every room.
    std::u16string text;
    for (int i = 0; i < 80; ++i) text.push_back(static_cast<WCHAR>(u'A' + i % 26));
    alignas(64) WCHAR source[128];
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 0; length <= 70; ++length) {
            std::memcpy(source + offset, text.data(), length * sizeof(WCHAR));
            source[offset + length] = 0;
            const std::u16string want = text.substr(0, length);
            WCHAR out[100];
            FormatWide(out, 100, u"%s|", static_cast<const WCHAR*>(source + offset));
            ASSERT_EQ(std::u16string(out), want + u"|") << "offset " << offset << " length " << length;
            const std::size_t room = length / 2 + 1;
            bool cut = false;
            const FormatArg arg = MakeFormatArg(static_cast<const WCHAR*>(source + offset));
            FormatWideV(out, room, u"%s", &arg, 1, &cut);
            ASSERT_EQ(std::u16string(out), want.substr(0, room - 1)) << "offset " << offset << " length " << length;
            ASSERT_EQ(cut, length > room - 1);
        }
    }
}

}  // namespace
