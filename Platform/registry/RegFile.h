// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Registry files (.reg): parsing and writing, as pure functions of bytes.
//
// Formats read and written:
//   "Windows Registry Editor Version 5.00" in UTF-16LE with a byte-order mark (Unicode),
//   the same header in UTF-8 (Utf8), and "REGEDIT4" (8-bit text, read and written as UTF-8).
// Lines: [KEY] and [-KEY] (delete the key and everything below it), "name"=... and @=...
// (the default value) with "text", dword:XXXXXXXX, hex:bb,bb,... and hex(N):bb,..., and
// "name"=- (delete the value). Hex lists continue on the next line after a trailing
// backslash that follows a comma (one on the file's last line ends the list) and may end with
// a comma; a backslash after no comma, a line holding only a backslash and a continued line
// that begins with a comma are errors. hex(2) and hex(7) data without its final NUL
// character gets one. Lines starting with ';' are comments. Only HKEY_LOCAL_MACHINE (or
// HKLM) exists.
//
// Values are held as the registry stores them: text types are UTF-16LE with terminator,
// whatever the file's encoding. In a REGEDIT4 file hex(1), hex(2) and hex(7) carry 8-bit
// text, so they are converted on the way in and out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dormivo/Types.h"

enum class RegFileFormat {
    Unicode,   // version 5.00, UTF-16LE with BOM: what registry editors write
    Utf8,      // version 5.00, UTF-8
    Regedit4,  // REGEDIT4
};

struct RegFileValue {
    std::u16string Name;  // empty: the key's default value (@)
    bool Delete = false;  // "name"=-
    DWORD Type = 0;
    std::vector<BYTE> Data;
    unsigned Line = 0;  // where it stands in the parsed file (first line of a continued one)
};

struct RegFileKey {
    // Below HKEY_LOCAL_MACHINE, components joined by single backslashes, no backslash at
    // either end; empty is HKEY_LOCAL_MACHINE itself.
    std::u16string Path;
    bool Delete = false;  // [-KEY]
    unsigned Line = 0;
    std::vector<RegFileValue> Values;
};

struct RegFile {
    RegFileFormat Format = RegFileFormat::Unicode;
    std::vector<RegFileKey> Keys;
};

struct RegFileError {
    unsigned Line = 0;  // 1-based; 0 when the problem is not on one line
    std::string Message;
};

// Parses a whole file. On failure out is left as it was and error names the line. The text
// is decoded one line at a time and a file whose first line is no registry header is
// refused before the rest is looked at, so parsing holds no copy of the file besides bytes.
bool ParseRegFile(std::string_view bytes, RegFile& out, RegFileError& error);

// The file's bytes in the given format. Fails with a message (naming the key and value)
// for a value the format cannot carry; bytes is then left as it was.
bool WriteRegFile(const RegFile& file, RegFileFormat format, std::string& bytes, std::string& error);

// One value line as it stands in a file of that format, without line end (used to print
// query results). Same failure as WriteRegFile.
bool FormatRegValueLine(const RegFileValue& value, RegFileFormat format, std::string& line, std::string& error);

// Name rules shared by the registry and its files.
//
// A key path is split at backslashes; one trailing backslash is accepted. Each component
// is 1 to REG_MAX_KEY_NAME (255) characters, and a path has at most REG_MAX_KEY_DEPTH (512)
// components. A value name is at most 16383 characters. Neither may hold a line break, a
// NUL or an unpaired surrogate: such a name could not be written to a registry file,
// stored as text or passed through the calls' NUL-terminated strings.
enum class RegNameProblem {
    None,
    EmptyComponent,  // a leading backslash, or two in a row
    TooLong,
    BadCharacter,  // line break, NUL or unpaired surrogate
    TooDeep,       // more than REG_MAX_KEY_DEPTH components
};
const char* RegNameProblemText(RegNameProblem problem);
RegNameProblem SplitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>& components);
RegNameProblem CheckRegistryValueName(std::u16string_view name);
