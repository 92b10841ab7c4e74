// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include <gtest/gtest.h>

#include <string>

#include "Runtime/WideString.h"

namespace {

TEST(WideString, CopyTakesAtMostNMinusOneAndTerminates) {
    struct Case {
        const WCHAR* src;
        std::size_t room;
        std::u16string want;
    };
    const Case cases[] = {
        {u"DefaultZone", 9, u"DefaultZ"},  // a zone's short name
        {u"Tellix", 32, u"Tellix"},
        {u"12345678", 9, u"12345678"},  // exactly N - 1
        {u"abc", 1, u""},
        {nullptr, 5, u""},
    };
    for (const Case& c : cases) {
        WCHAR dst[40];
        for (WCHAR& w : dst) w = u'#';
        WStrCopy(dst, c.room, c.src);
        EXPECT_EQ(std::u16string(dst), c.want);
        EXPECT_EQ(dst[c.room], u'#') << "wrote past its room";
    }
    WCHAR untouched[2] = {u'x', u'y'};
    WStrCopy(untouched, 0, u"abc");
    EXPECT_EQ(untouched[0], u'x');
}

TEST(WideString, AppendFillsTheRoomAndTerminates) {
    WCHAR path[16];
    WStrCopy(path, 16, u"\\Tellixer\\");
    WStrAppend(path, 16, u"SampleCF");
    EXPECT_EQ(std::u16string(path), u"\\Tellixer\\Sampl");
    WStrAppend(path, 16, u".log");
    EXPECT_EQ(std::u16string(path), u"\\Tellixer\\Sampl");

    WCHAR full[4] = {u'a', u'b', u'c', u'd'};  // not terminated within its room
    WStrAppend(full, 4, u"e");
    EXPECT_EQ(std::u16string(full), u"abc");
}

TEST(WideString, CompareIgnoresAsciiCaseOnly) {
    EXPECT_EQ(WStrICmp(u"ZNK WMP Control Plug-in", u"znk wmp control PLUG-IN"), 0);
    EXPECT_LT(WStrICmp(u"a", u"B"), 0);
    EXPECT_NE(WStrICmp(u"\u00C4", u"\u00E4"), 0);
    EXPECT_EQ(WStrRChr(u"..\\Tellix\\Tellixer", u'\\'), u"..\\Tellix\\Tellixer" + 9);
    EXPECT_EQ(WStrRChr(u"Tellixer", u'\\'), nullptr);
}

TEST(WideString, Utf8RoundTripAndReplacement) {
    const std::u16string text = u"A\u00E9\u20AC\U0001F50B";
    EXPECT_EQ(WideToUtf8(text), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B");
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);

    const std::u16string lone = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(WideToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToWide("a\xFF"
                         "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form refused

    char buf[5];
    const WCHAR euro[] = u"ab\u20AC";
    EXPECT_EQ(Utf16ToUtf8(euro, 3, buf, sizeof buf), 2u);  // the 3-byte character does not fit whole
    EXPECT_STREQ(buf, "ab");
}

TEST(WideString, Utf8OfAsciiRunsAndOtherCharactersAtEveryPlace) {
    // ASCII goes in blocks: a non-ASCII character at any place of a long ASCII text, and a
    // buffer that ends at any place, give the same bytes as the text read one by one.
    const std::u16string ascii = u"CDormivo::pfnChangeState = TOGGLE_STATE and more text";
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        const std::u16string text = ascii.substr(0, at) + u"\u00E9" + ascii.substr(at);  // é: 2 bytes in UTF-8
        std::string want = WideToUtf8(ascii.substr(0, at)) + "\xC3\xA9" + WideToUtf8(ascii.substr(at));
        char buf[128];
        ASSERT_EQ(Utf16ToUtf8(text.data(), text.size(), buf, sizeof buf), want.size()) << at;
        ASSERT_EQ(std::string(buf), want) << at;
        // A buffer that ends inside the text: what fits, never half of the two-byte character.
        const std::size_t cap = at + 2;  // room for the ASCII in front and one byte of the é
        const std::size_t n = Utf16ToUtf8(text.data(), text.size(), buf, cap);
        ASSERT_EQ(std::string(buf, n), want.substr(0, at)) << at;
        ASSERT_EQ(buf[n], 0);
    }
}

}  // namespace

// The strict form names queues and writes .reg files: every length of UTF-8 sequence comes
// out whole, and an unpaired surrogate (which UTF-8 cannot say) is refused, never replaced.
TEST(WideString, StrictUtf8EncodesEveryLengthAndRefusesUnpairedSurrogates) {
    struct Case {
        std::u16string In;
        bool Ok;
        std::string Out;
    };
    const Case cases[] = {
        {u"", true, ""},
        {u"A\u00e9", true, "A\xc3\xa9"},
        {u"\u20ac", true, "\xe2\x82\xac"},
        {u"\U0001F600", true, "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)), false, ""},
        {std::u16string{char16_t(0xD83D), u'x'}, false, ""},
        {std::u16string{u'x', char16_t(0xDE00)}, false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(Utf16ToUtf8Strict(c.In, out), c.Ok) << c.Out;
        if (c.Ok) {
            EXPECT_EQ(out, c.Out);
        }
    }
}
