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

// Every decoder in the tree reads UTF-8 through this one rule: the strict form refuses what
// the lenient one replaces, byte for byte, so the two never disagree on what is well-formed.
TEST(WideString, Utf8SequencesAreWellFormedOrRefusedTheSameWayEverywhere) {
    struct Case {
        std::string In;
        std::size_t Length;  // of the sequence at the start; 0: not one
        std::uint32_t CodePoint;
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {std::string(1, '\0'), 1, 0},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\x80", 0, 0},              // a continuation byte alone
        {"\xC0\xAF", 0, 0},          // overlong, two bytes
        {"\xC1\xBF", 0, 0},          // overlong, two bytes
        {"\xE0\x9F\xBF", 0, 0},      // overlong, three bytes
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong, four bytes
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xED\xBF\xBF", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\xFF", 0, 0},
        {"\xE2\x82", 0, 0},      // cut by the end
        {"\xE2\x28\xAC", 0, 0},  // a continuation byte missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.In));
        std::uint32_t cp = 0xDEAD;
        EXPECT_EQ(Utf8SequenceAt(c.In, 0, &cp), c.Length);
        if (c.Length != 0) {
            EXPECT_EQ(cp, c.CodePoint);
        }
        std::u16string strict = u"stale";
        const bool whole = c.Length == c.In.size();
        EXPECT_EQ(Utf8ToWideStrict(c.In, strict), whole);
        const std::u16string lenient = Utf8ToWide(c.In);
        if (whole) {
            EXPECT_EQ(strict, lenient);
        } else {
            EXPECT_EQ(lenient.front(), u'\uFFFD');
        }
    }
}

TEST(WideString, SurrogatesPairedOrNot) {
    struct Case {
        std::u16string In;
        bool Unpaired;
    };
    const Case cases[] = {
        {u"", false},
        {u"plain", false},
        {u"\U0001F50B", false},
        {std::u16string{u'a', char16_t(0xD800)}, true},
        {std::u16string{char16_t(0xDC00), u'a'}, true},
        {std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, true},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, true},  // the right halves, the wrong order
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasUnpairedSurrogate(c.In), c.Unpaired) << WideToUtf8(c.In);
        std::string ignored;
        EXPECT_EQ(Utf16ToUtf8Strict(c.In, ignored), !c.Unpaired);
    }
    EXPECT_EQ(CombineSurrogates(0xD83D, 0xDD0B), 0x1F50Bu);
}

TEST(WideString, Utf16LeBytesBothWays) {
    const std::u16string text = u"A\u00E9\U0001F50B";
    const std::string bytes("A\0\xE9\0\x3D\xD8\x0B\xDD", 8);
    EXPECT_EQ(WideToUtf16Le(text), bytes);
    EXPECT_EQ(Utf16LeToWide(bytes), text);
    EXPECT_EQ(Utf16LeToWide(bytes + "\x41"), text);  // an odd last byte is left out
    EXPECT_EQ(Utf16LeToWide(std::string_view()), u"");
    EXPECT_EQ(Utf16LeUnitAt(bytes, 2), char16_t(0xD83D));
}

// Registry names, paths and window classes: only A-Z fold.
TEST(WideString, EqualityIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(EqualsIgnoreCase(u"HKEY_LOCAL_MACHINE", u"hkey_Local_machine"));
    EXPECT_TRUE(EqualsIgnoreCase(std::string_view("HKLM"), std::string_view("hklm")));
    EXPECT_FALSE(EqualsIgnoreCase(u"HKLM", u"HKLM\\"));
    EXPECT_FALSE(EqualsIgnoreCase(u"\u00C4", u"\u00E4"));
    EXPECT_FALSE(EqualsIgnoreCase(std::string_view("\xC3\x84"), std::string_view("\xC3\xA4")));
    EXPECT_FALSE(EqualsIgnoreCase(u"@", u"`"));  // the neighbours of A-Z and a-z do not fold
    EXPECT_FALSE(EqualsIgnoreCase(u"[", u"{"));
}
