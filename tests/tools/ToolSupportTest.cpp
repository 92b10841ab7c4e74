// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the programs share at their edges, on its own: outside text as messages show it, and
// error codes in words.
#include <gtest/gtest.h>

#include "dormivo/Types.h"
#include "tools/common/ToolSupport.h"

namespace {

TEST(ToolSupport, ShownTextIsEscapedAndBounded) {
    struct Case {
        const char* Name;
        std::string Text;
        std::size_t Max;
        std::string Shown;
    };
    const Case cases[] = {
        {"Plain", "HKLM\\Software", 80, "HKLM\\Software"},
        {"LineBreaks", "a\nb\r\tc", 80, "a\\nb\\r\\tc"},
        {"Escape", "x\x1b[31m", 80, "x\\x1b[31m"},
        {"Delete", "a\x7f", 80, "a\\x7f"},
        {"NotUtf8", "caf\xe9!", 80, "caf\\xe9!"},
        {"TruncatedUtf8", "ab\xc3", 80, "ab\\xc3"},
        {"Overlong", "\xc0\xaf", 80, "\\xc0\\xaf"},
        {"Surrogate", "\xed\xa0\x80", 80, "\\xed\\xa0\\x80"},
        {"C1Control", "\xc2\x85", 80, "\\xc2\\x85"},
        {"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", 80, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"CutAtMax", std::string(100, 'k'), 80, std::string(80, 'k') + "..."},
        {"ExactlyMax", std::string(80, 'k'), 80, std::string(80, 'k')},
        // Characters are counted, not bytes: a character is never cut in two.
        {"CutCountsCharacters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
        {"EscapeCountsOnce", "\n\n\n", 2, "\\n\\n..."},
        {"Empty", "", 80, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToolSupport::Shown(c.Text, c.Max), c.Shown) << c.Name;
    }
}

TEST(ToolSupport, ErrorCodesAreWords) {
    struct Case {
        unsigned long Code;
        const char* Text;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "Permission to do this was refused"},
        {ERROR_TIMEOUT, "The wait ended before the operation finished"},
        {ERROR_CANTOPEN, "The registry key could not be opened"},
        {0xDEADu, "an error the system has no text for (57005)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToolSupport::SystemErrorText(c.Code), c.Text) << c.Code;
}

TEST(ToolSupport, TheVersionIsTheProjects) { EXPECT_STREQ(ToolSupport::ProjectVersion(), DORMIVO_PROJECT_VERSION); }

}  // namespace
