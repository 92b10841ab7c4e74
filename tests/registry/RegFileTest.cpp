// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry files: what each line means, what a bad file is told, and writing back.
#include <gtest/gtest.h>

#include "Platform/registry/RegFile.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Utf16File(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::vector<BYTE> Wide(const std::u16string& s) {
    std::vector<BYTE> out;
    for (const char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

RegFile Parse(const std::string& bytes) {
    RegFile file;
    RegFileError error;
    EXPECT_TRUE(ParseRegFile(bytes, file, error)) << "line " << error.Line << ": " << error.Message;
    return file;
}

TEST(RegFile, ValueLinesGiveTypesAndBytes) {
    struct Case {
        const char* Line;
        std::u16string Name;
        DWORD Type;
        std::vector<BYTE> Data;
    };
    const Case cases[] = {
        {"\"HeadSet\"=dword:00000001", u"HeadSet", REG_DWORD, {1, 0, 0, 0}},
        {"\"Mask\"=DWORD:C", u"Mask", REG_DWORD, {0x0C, 0, 0, 0}},
        {"\"Text\"=\"a\\\\b \\\"q\\\"\"", u"Text", REG_SZ, Wide(std::u16string(u"a\\b \"q\"") + u'\0')},
        {"@=\"default\"", u"", REG_SZ, Wide(std::u16string(u"default") + u'\0')},
        {"\"Empty\"=\"\"", u"Empty", REG_SZ, {0, 0}},
        {"\"Bin\"=hex:00,ff,7", u"Bin", REG_BINARY, {0x00, 0xFF, 0x07}},
        {"\"NoBytes\"=hex:", u"NoBytes", REG_BINARY, {}},
        {"\"Q\"=hex(b):01,00,00,00,00,00,00,80", u"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {"\"Odd\"=hex(1234):aa", u"Odd", 0x1234, {0xAA}},
        {"\"Spaced\" = dword:2", u"Spaced", REG_DWORD, {2, 0, 0, 0}},
        {"\"a\\\"b\"=hex(0):", u"a\"b", REG_NONE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        const RegFile file = Parse(std::string("Windows Registry Editor Version 5.00\n\n[HKLM\\K]\n") + c.Line + "\n");
        ASSERT_EQ(file.Keys.size(), 1u);
        ASSERT_EQ(file.Keys[0].Values.size(), 1u);
        const RegFileValue& v = file.Keys[0].Values[0];
        EXPECT_EQ(v.Name, c.Name);
        EXPECT_FALSE(v.Delete);
        EXPECT_EQ(v.Type, c.Type);
        EXPECT_EQ(v.Data, c.Data);
        EXPECT_EQ(v.Line, 4u);
    }
}

TEST(RegFile, EncodingsHeadersContinuationsAndDeletions) {
    const std::u16string body =
        u"\r\n; comment\r\n[-HKEY_LOCAL_MACHINE\\Old\\Tree]\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\Software\\ZNK\\]\r\n"
        u"\"Gone\"=-\r\n"
        u"\"Long\"=hex:01,02,\\\r\n    03,\\\r\n  04\r\n"
        u"\"Name\u00e9\"=\"\u4e2d\"\r\n";
    struct Case {
        const char* Label;
        std::string Bytes;
        RegFileFormat Format;
    };
    const std::string utf8 =
        "\r\n; "
        "comment\r\n[-HKEY_LOCAL_MACHINE\\Old\\Tree]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\ZNK\\]\r\n\"Gone\"=-\r\n"
        "\"Long\"=hex:01,02,\\\r\n    03,\\\r\n  04\r\n\"Name\xC3\xA9\"=\"\xE4\xB8\xAD\"\r\n";
    std::string lf = "Windows Registry Editor Version 5.00" + utf8;
    std::erase(lf, '\r');
    const Case cases[] = {
        {"UTF-16LE with BOM", Utf16File(u"Windows Registry Editor Version 5.00" + body), RegFileFormat::Unicode},
        {"UTF-8", "Windows Registry Editor Version 5.00" + utf8, RegFileFormat::Utf8},
        {"UTF-8 with BOM", "\xEF\xBB\xBFWindows Registry Editor Version 5.00" + utf8, RegFileFormat::Utf8},
        {"UTF-8, LF only", lf, RegFileFormat::Utf8},
        {"REGEDIT4", "REGEDIT4" + utf8, RegFileFormat::Regedit4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const RegFile file = Parse(c.Bytes);
        EXPECT_EQ(file.Format, c.Format);
        ASSERT_EQ(file.Keys.size(), 2u);
        EXPECT_TRUE(file.Keys[0].Delete);
        EXPECT_EQ(file.Keys[0].Path, u"Old\\Tree");
        EXPECT_EQ(file.Keys[0].Line, 3u);
        EXPECT_FALSE(file.Keys[1].Delete);
        EXPECT_EQ(file.Keys[1].Path, u"Software\\ZNK");  // trailing backslash dropped
        ASSERT_EQ(file.Keys[1].Values.size(), 3u);
        EXPECT_TRUE(file.Keys[1].Values[0].Delete);
        EXPECT_EQ(file.Keys[1].Values[1].Data, (std::vector<BYTE>{1, 2, 3, 4}));
        EXPECT_EQ(file.Keys[1].Values[1].Line, 7u);
        EXPECT_EQ(file.Keys[1].Values[2].Name, u"Name\u00e9");
        EXPECT_EQ(file.Keys[1].Values[2].Data, Wide(std::u16string(u"\u4e2d") + u'\0'));
        EXPECT_EQ(file.Keys[1].Values[2].Line, 10u);
    }
}

TEST(RegFile, Regedit4HexTextIsEightBitText) {
    // REGEDIT4 carries hex(2) and hex(7) as 8-bit text; the registry holds UTF-16.
    const RegFile file =
        Parse("REGEDIT4\n\n[HKLM\\K]\n\"E\"=hex(2):25,50,25,00\n\"M\"=hex(7):61,00,c3,a9,00,00\n\"B\"=hex:c3,a9\n");
    const auto& v = file.Keys.at(0).Values;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].Data, Wide(std::u16string(u"%P%") + u'\0'));
    EXPECT_EQ(v[1].Data, Wide(std::u16string(u"a\0\u00e9\0\0", 5)));
    EXPECT_EQ(v[2].Data, (std::vector<BYTE>{0xC3, 0xA9}));  // binary stays bytes
}

// Hex lists as registry editors read them: a comma may end the list, a backslash on the last
// line ends it, and expandable and multiple text gets the NUL character it leaves out.
TEST(RegFile, HexListsReadAsEditorsReadThem) {
    struct Case {
        const char* Label;
        std::string Bytes;
        DWORD Type;
        std::vector<BYTE> Data;
    };
    const std::string h = "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\K]\r\n";
    const std::u16string w = u"Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\K]\r\n";
    const std::string r4 = "REGEDIT4\r\n\r\n[HKLM\\K]\r\n";
    const std::vector<BYTE> path = Wide(std::u16string(u"%PATH%") + u'\0');
    const Case cases[] = {
        {"ends with a comma", h + "\"v\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00,\r\n", REG_EXPAND_SZ, path},
        {"ends with a comma, UTF-16", Utf16File(w + u"\"v\"=hex:01,02,\r\n"), REG_BINARY, {1, 2}},
        {"ends with a comma, REGEDIT4", r4 + "\"v\"=hex(2):25,50,41,54,48,25,00,\r\n", REG_EXPAND_SZ, path},
        {"comma and blanks at the end", h + "\"v\"=hex:01, 02 , \r\n", REG_BINARY, {1, 2}},
        {"comma before a blank line", h + "\"v\"=hex:01,\\\r\n\r\n", REG_BINARY, {1}},
        {"backslash on the last line", h + "\"v\"=hex:01,02,\\", REG_BINARY, {1, 2}},
        {"continued, backslash on the last line", h + "\"v\"=hex:01,\\\r\n  02,\\", REG_BINARY, {1, 2}},
        {"backslash on the last line, UTF-16", Utf16File(w + u"\"v\"=hex:0a,\\"), REG_BINARY, {10}},
        {"list begins on the next line", h + "\"v\"=hex:\\\r\n  01,02\r\n", REG_BINARY, {1, 2}},
        {"hex(2) without its NUL", h + "\"v\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00\r\n", REG_EXPAND_SZ, path},
        {"hex(2) without its NUL, UTF-16", Utf16File(w + u"\"v\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00\r\n"),
         REG_EXPAND_SZ, path},
        {"hex(2) without its NUL, REGEDIT4", r4 + "\"v\"=hex(2):25,50,41,54,48,25\r\n", REG_EXPAND_SZ, path},
        {"hex(7) without its last NUL", h + "\"v\"=hex(7):61,00,00,00,62,00\r\n", REG_MULTI_SZ,
         Wide(std::u16string(u"a\0b\0", 4))},
        {"hex(7) without its last NUL, REGEDIT4", r4 + "\"v\"=hex(7):61,00,62\r\n", REG_MULTI_SZ,
         Wide(std::u16string(u"a\0b\0", 4))},
        {"hex(7) whole", h + "\"v\"=hex(7):61,00,00,00,00,00\r\n", REG_MULTI_SZ, Wide(std::u16string(u"a\0\0", 3))},
        {"hex(2) empty", h + "\"v\"=hex(2):\r\n", REG_EXPAND_SZ, {}},
        {"hex(2) of odd length kept", h + "\"v\"=hex(2):25,00,50\r\n", REG_EXPAND_SZ, {0x25, 0x00, 0x50}},
        {"hex(1) kept as it stands", h + "\"v\"=hex(1):41,00\r\n", REG_SZ, {0x41, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const RegFile file = Parse(c.Bytes);
        ASSERT_EQ(file.Keys.size(), 1u);
        ASSERT_EQ(file.Keys[0].Values.size(), 1u);
        EXPECT_EQ(file.Keys[0].Values[0].Type, c.Type);
        EXPECT_EQ(file.Keys[0].Values[0].Data, c.Data);
        EXPECT_EQ(file.Keys[0].Values[0].Line, 4u);
    }
}

// "\\k\\k..." with n components.
std::string Levels(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\\k";
    return out;
}

TEST(RegFile, BadFilesAreRefusedWithTheirLine) {
    struct Case {
        std::string Bytes;
        unsigned Line;
        const char* Says;
    };
    const std::string h = "Windows Registry Editor Version 5.00\n\n";
    const Case cases[] = {
        {"", 1, "first line"},
        {"Windows Registry Editor Version 4.00\n", 1, "first line"},
        {"\xFE\xFFxx", 1, "big-endian"},
        {h + "[HKLM\\A]\n\"v\"=dword:123456789\n", 4, "dword"},
        {h + "[HKLM\\A]\n\"v\"=dword:12g4\n", 4, "dword"},
        {h + "[HKLM\\A]\n\"v\"=dword:\n", 4, "dword"},
        {h + "\"v\"=dword:1\n", 3, "before any [key]"},
        {h + "[HKCU\\A]\n", 3, "HKEY_LOCAL_MACHINE"},
        {h + "[HKLM\\A\\\\B]\n", 3, "empty key name"},
        {h + "[\\A]\n", 3, "HKEY_LOCAL_MACHINE"},
        {h + "[HKLM\\A\n", 3, "closing ']'"},
        {h + "[HKLM\\A] x\n", 3, "after the key"},
        {h + "[-HKLM]\n", 3, "cannot be deleted"},
        {h + "[-HKLM\\A]\n\"v\"=dword:1\n", 4, "being deleted"},
        {h + "[HKLM\\A]\n\"v=dword:1\n", 4, "closing '\"'"},
        {h + "[HKLM\\A]\n\"v\"dword:1\n", 4, "'='"},
        {h + "[HKLM\\A]\n\"v\"=\"x\\n\"\n", 4, "escape"},
        {h + "[HKLM\\A]\n\"v\"=\"x\" y\n", 4, "after the quoted"},
        {h + "[HKLM\\A]\n\"v\"=word:1\n", 4, "unknown value data"},
        {h + "[HKLM\\A]\n\"v\"=hex:1,,2\n", 4, "hex list item"},
        {h + "[HKLM\\A]\n\"v\"=hex:123\n", 4, "hex list item"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 6, "hex list item"},
        // Lines that registry editors drop, with the value they belong to: the file is refused.
        {h + "[HKLM\\A]\n\"v\"=hex:01,02\\\n  03\n", 4, "without a comma before it"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,02\\\n  ,03\n", 4, "without a comma before it"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,02,\\\n  ,03\n", 5, "begins with a comma"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,0\\\n  2,03\n", 4, "without a comma before it"},  // a byte split
        {h + "[HKLM\\A]\n\"v\"=hex:01,\\\n  02,\\\n  0\\\n  3\n", 6, "without a comma before it"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,\\\n\\\n  02\n", 5, "only a backslash"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,\\\n  \\  \n  02\n", 5, "only a backslash"},
        {h + "[HKLM\\A]\n\"v\"=hex:01,02\\", 4, "without a comma before it"},  // also on the last line
        {h + "[HKLM\\A]\n\"v\"=hex:,\n", 4, "hex list item"},
        {Utf16File(u"Windows Registry Editor Version 5.00\r\n[HKLM\\A]\r\n\"v\"=hex(2):25,00,\\\r\n  ,00\r\n"), 4,
         "begins with a comma"},
        {"REGEDIT4\n[HKLM\\A]\n\"v\"=hex(7):61,00,\\\n\\\n", 4, "only a backslash"},
        {h + "[HKLM\\A]\n\"v\"=hex(q):01\n", 4, "type number"},
        {h + "[HKLM\\A]\n\"v\"=hex(1)01\n", 4, "':'"},
        {h + "[HKLM\\A]\njunk\n", 4, "expected a [key]"},
        {h + "[HKLM\\" + std::string(256, 'k') + "]\n", 3, "too long"},
        {h + "[HKLM\\A]\n\"" + std::string(16384, 'v') + "\"=dword:1\n", 4, "too long"},
        {h + "[HKLM\\A]\n[HKLM\\A" + std::string(1, '\0') + "B]\n", 4, "NUL"},
        {h + "[HKLM\\A]\n\"v" + std::string(1, '\0') + "w\"=dword:1\n", 4, "NUL"},
        {h + "[HKLM" + Levels(513) + "]\n", 3, "too deep"},
        {h + "[HKLM" + Levels(20000) + "]\n", 3, "too deep"},
        // Text that is not UTF-8 after good lines: its own line, found while reading on.
        {h + "[HKLM\\A]\n\"v\"=\"\xFF\"\n", 4, "UTF-8"},
        {h + "[HKLM\\A]\n\"ok\"=dword:1\n\"bad\xFF\"=dword:2\n", 5, "UTF-8"},
        {"REGEDIT4\n\n[HKLM\\A]\n\"v\"=hex(2):ff,00\n", 4, "UTF-8"},
        {std::string("\xFF\xFE") + "x", 0, "odd number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Bytes.substr(0, 120));
        RegFile out;
        out.Keys.emplace_back();  // must survive a failed parse untouched
        RegFileError error;
        EXPECT_FALSE(ParseRegFile(c.Bytes, out, error));
        EXPECT_EQ(error.Line, c.Line) << error.Message;
        EXPECT_NE(error.Message.find(c.Says), std::string::npos) << error.Message;
        EXPECT_EQ(out.Keys.size(), 1u);
    }
}

// Every type, and the awkward cases a writer must not lose: a string without terminator,
// one with a line break or an inner NUL, odd lengths, non-ASCII and quote-laden names.
RegFile AwkwardFile() {
    RegFile f;
    RegFileKey root;  // HKEY_LOCAL_MACHINE itself
    RegFileValue rv;
    rv.Name = u"AtRoot";
    rv.Type = REG_DWORD;
    rv.Data = {1, 2, 3, 4};
    root.Values.push_back(rv);
    f.Keys.push_back(root);
    RegFileKey k;
    k.Path = u"Software\\Caf\u00e9 \"Q\"\\[x]";
    const auto add = [&](std::u16string name, DWORD type, std::vector<BYTE> data) {
        RegFileValue v;
        v.Name = std::move(name);
        v.Type = type;
        v.Data = std::move(data);
        k.Values.push_back(v);
    };
    add(u"", REG_SZ, Wide(std::u16string(u"default \"\\\" \u20ac") + u'\0'));
    add(u"Plain", REG_SZ, Wide(std::u16string(u"x") + u'\0'));
    add(u"NoTerminator", REG_SZ, Wide(u"abc"));
    add(u"LineBreak", REG_SZ, Wide(std::u16string(u"a\r\nb") + u'\0'));
    add(u"InnerNul", REG_SZ, Wide(std::u16string(u"a\0b\0", 4)));
    add(u"OddLength", REG_SZ, {0x41, 0x00, 0x42});
    add(u"Expand", REG_EXPAND_SZ, Wide(std::u16string(u"%ROOT%\\x") + u'\0'));
    add(u"Multi", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0\0", 9)));
    add(u"Dword", REG_DWORD, {0xEF, 0xBE, 0xAD, 0xDE});
    add(u"ShortDword", REG_DWORD, {1, 2});
    add(u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    add(u"Binary", REG_BINARY, std::vector<BYTE>(200, 0x5A));
    add(u"EmptyBinary", REG_BINARY, {});
    add(u"None", REG_NONE, {9});
    add(u"Unknown", 0x7FFF1234, {1, 2, 3});
    add(u"Tab\tand \"quotes\" \\ \u00fc", REG_DWORD, {0, 0, 0, 0});
    f.Keys.push_back(k);
    RegFileKey gone;
    gone.Path = u"Old";
    gone.Delete = true;
    f.Keys.push_back(gone);
    RegFileKey del;
    del.Path = u"Software";
    RegFileValue dv;
    dv.Name = u"Gone";
    dv.Delete = true;
    del.Values.push_back(dv);
    f.Keys.push_back(del);
    return f;
}

void ExpectSame(const RegFile& a, const RegFile& b) {
    ASSERT_EQ(a.Keys.size(), b.Keys.size());
    for (std::size_t i = 0; i < a.Keys.size(); ++i) {
        EXPECT_EQ(a.Keys[i].Path, b.Keys[i].Path);
        EXPECT_EQ(a.Keys[i].Delete, b.Keys[i].Delete);
        ASSERT_EQ(a.Keys[i].Values.size(), b.Keys[i].Values.size());
        for (std::size_t j = 0; j < a.Keys[i].Values.size(); ++j) {
            const RegFileValue& x = a.Keys[i].Values[j];
            const RegFileValue& y = b.Keys[i].Values[j];
            SCOPED_TRACE(std::string(x.Name.begin(), x.Name.end()));
            EXPECT_EQ(x.Name, y.Name);
            EXPECT_EQ(x.Delete, y.Delete);
            if (!x.Delete) {
                EXPECT_EQ(x.Type, y.Type);
                EXPECT_EQ(x.Data, y.Data);
            }
        }
    }
}

TEST(RegFile, WrittenFilesReadBackTheSame) {
    const RegFile original = AwkwardFile();
    for (const RegFileFormat format : {RegFileFormat::Unicode, RegFileFormat::Utf8}) {
        SCOPED_TRACE(static_cast<int>(format));
        std::string bytes, error;
        ASSERT_TRUE(WriteRegFile(original, format, bytes, error)) << error;
        const RegFile back = Parse(bytes);
        EXPECT_EQ(back.Format, format);
        ExpectSame(original, back);
        // Writing what was read gives the same bytes again.
        std::string again;
        ASSERT_TRUE(WriteRegFile(back, format, again, error));
        EXPECT_EQ(again, bytes);
    }
}

TEST(RegFile, WrittenLinesLookAsEditorsWriteThem) {
    RegFile f;
    RegFileKey k;
    k.Path = u"System\\State\\Hardware";
    RegFileValue v;
    v.Name = u"HeadSet";
    v.Type = REG_DWORD;
    v.Data = {1, 0, 0, 0};
    k.Values.push_back(v);
    v.Name = u"Long";
    v.Type = REG_BINARY;
    v.Data.assign(30, 0xAB);
    k.Values.push_back(v);
    f.Keys.push_back(k);
    std::string bytes, error;
    ASSERT_TRUE(WriteRegFile(f, RegFileFormat::Utf8, bytes, error));
    EXPECT_EQ(bytes,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\System\\State\\Hardware]\r\n"
              "\"HeadSet\"=dword:00000001\r\n"
              "\"Long\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\r\n"
              "  ab,ab,ab,ab,ab,ab,ab,ab\r\n"
              "\r\n");
    ASSERT_TRUE(WriteRegFile(f, RegFileFormat::Unicode, bytes, error));
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFEW\0", 4));
}

TEST(RegFile, Regedit4CarriesWhatItCanAndRefusesTheRest) {
    RegFile original = AwkwardFile();
    std::string bytes, error;
    // An odd-length string cannot become 8-bit text: refused, naming the value.
    EXPECT_FALSE(WriteRegFile(original, RegFileFormat::Regedit4, bytes, error));
    EXPECT_NE(error.find("OddLength"), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());
    std::erase_if(original.Keys[1].Values, [](const RegFileValue& v) { return v.Name == u"OddLength"; });
    ASSERT_TRUE(WriteRegFile(original, RegFileFormat::Regedit4, bytes, error)) << error;
    EXPECT_EQ(bytes.rfind("REGEDIT4\r\n", 0), 0u);
    const RegFile back = Parse(bytes);
    EXPECT_EQ(back.Format, RegFileFormat::Regedit4);
    ExpectSame(original, back);
}

TEST(RegFile, NameRules) {
    struct Case {
        std::u16string Path;
        RegNameProblem Problem;
        std::size_t Parts;
    };
    const Case cases[] = {
        {u"", RegNameProblem::None, 0},
        {u"SOFTWARE\\ZNK\\", RegNameProblem::None, 2},
        {u"a", RegNameProblem::None, 1},
        {std::u16string(255, u'k'), RegNameProblem::None, 1},
        {std::u16string(256, u'k'), RegNameProblem::TooLong, 0},
        {u"\\a", RegNameProblem::EmptyComponent, 0},
        {u"a\\\\b", RegNameProblem::EmptyComponent, 0},
        {u"a\\\\", RegNameProblem::EmptyComponent, 0},
        {u"\\", RegNameProblem::EmptyComponent, 0},
        {u"a\nb", RegNameProblem::BadCharacter, 0},
        {std::u16string(u"a\xD800"), RegNameProblem::BadCharacter, 0},
        {u"a\U0001F600", RegNameProblem::None, 1},
        {std::u16string(u"a\0b", 3), RegNameProblem::BadCharacter, 0},
        {TestSupport::Widen(Levels(512).substr(1)), RegNameProblem::None, 512},
        {TestSupport::Widen(Levels(513).substr(1)), RegNameProblem::TooDeep, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::u16string_view> parts;
        EXPECT_EQ(SplitRegistryPath(c.Path, parts), c.Problem) << c.Path.size();
        if (c.Problem == RegNameProblem::None) {
            EXPECT_EQ(parts.size(), c.Parts);
        }
    }
    EXPECT_EQ(CheckRegistryValueName(std::u16string(16383, u'v')), RegNameProblem::None);
    EXPECT_EQ(CheckRegistryValueName(std::u16string(16384, u'v')), RegNameProblem::TooLong);
    EXPECT_EQ(CheckRegistryValueName(u"with\\backslash"), RegNameProblem::None);
    EXPECT_EQ(CheckRegistryValueName(u"cr\r"), RegNameProblem::BadCharacter);
    EXPECT_EQ(CheckRegistryValueName(std::u16string(u"nul\0", 4)), RegNameProblem::BadCharacter);
}

}  // namespace
