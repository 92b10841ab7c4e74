// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Command-line text to registry values, and registry errors to words.
#pragma once

#include <string>
#include <vector>

#include "dormivo/Types.h"

namespace RegTool {

// The type named by a REG_* name (case ignored); false for an unknown name.
bool ParseTypeName(const std::string& name, DWORD& type);
// The bytes of DATA for TYPE: a number (decimal or 0x hex) for REG_DWORD, REG_QWORD and
// REG_DWORD_BIG_ENDIAN; hex bytes for REG_BINARY and REG_NONE (each item between commas or
// blanks one byte of one or two digits, or one run of two digits a byte); text for the string types, "\0" separating
// the strings of REG_MULTI_SZ. On failure error says what is wrong.
bool EncodeData(DWORD type, const std::string& data, std::vector<BYTE>& bytes, std::string& error);
// A sentence for a registry error code.
std::string ErrorText(LONG code);

}  // namespace RegTool
