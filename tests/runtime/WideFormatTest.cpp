#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Runtime/WideFormat.h"
#include "Runtime/WideString.h"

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

}  // namespace
