// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// System error texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Platform/TestControl.h"
#include "dormivo/ErrorText.h"
#include "dormivo/Kernel.h"

namespace {

std::u16string TextOf(DWORD code) {
    WCHAR buffer[1025];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer, 1025, nullptr);
    return n == 0 ? std::u16string() : std::u16string(buffer, n);
}

class ErrorTextTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
};

TEST_F(ErrorTextTest, EveryPlatformCodeHasItsOwnText) {
    const DWORD codes[] = {
        ERROR_SUCCESS,
        ERROR_INVALID_FUNCTION,
        ERROR_FILE_NOT_FOUND,
        ERROR_PATH_NOT_FOUND,
        ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_INVALID_DATA,
        ERROR_OUTOFMEMORY,
        ERROR_WRITE_FAULT,
        ERROR_READ_FAULT,
        ERROR_GEN_FAILURE,
        ERROR_SHARING_VIOLATION,
        ERROR_HANDLE_EOF,
        ERROR_NOT_SUPPORTED,
        ERROR_FILE_EXISTS,
        ERROR_INVALID_PARAMETER,
        ERROR_BROKEN_PIPE,
        ERROR_DISK_FULL,
        ERROR_INSUFFICIENT_BUFFER,
        ERROR_INVALID_NAME,
        ERROR_MOD_NOT_FOUND,
        ERROR_PROC_NOT_FOUND,
        ERROR_NEGATIVE_SEEK,
        ERROR_DIR_NOT_EMPTY,
        ERROR_BAD_PATHNAME,
        ERROR_BUSY,
        ERROR_ALREADY_EXISTS,
        ERROR_FILENAME_EXCED_RANGE,
        ERROR_PIPE_NOT_CONNECTED,
        ERROR_MORE_DATA,
        ERROR_NO_MORE_ITEMS,
        ERROR_KEY_DELETED,
        ERROR_BADDB,
        ERROR_BADKEY,
        ERROR_CANTOPEN,
        ERROR_CANTREAD,
        ERROR_CANTWRITE,
        ERROR_REGISTRY_CORRUPT,
        ERROR_INVALID_WINDOW_HANDLE,
        ERROR_CLASS_ALREADY_EXISTS,
        ERROR_TIMEOUT,
        ERROR_RESOURCE_TYPE_NOT_FOUND,
    };
    std::set<std::u16string> seen;
    for (const DWORD code : codes) {
        const std::u16string text = TextOf(code);
        ASSERT_GT(text.size(), 2u) << code;
        // One line, ended as the device's system texts are.
        EXPECT_EQ(text.substr(text.size() - 2), u"\r\n") << code;
        EXPECT_EQ(text.find(u'\n'), text.size() - 1) << code;
        EXPECT_TRUE(seen.insert(text).second) << "code " << code << " shares its text";
    }
}

TEST_F(ErrorTextTest, CodeFiveCopiedWithinTheBuffer) {
    const std::u16string full = TextOf(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(full.empty());
    const struct {
        DWORD Size;
        DWORD Result;
        DWORD Error;
    } cases[] = {
        {1025, static_cast<DWORD>(full.size()), 0xDEAD},
        {static_cast<DWORD>(full.size() + 1), static_cast<DWORD>(full.size()), 0xDEAD},
        {static_cast<DWORD>(full.size()), static_cast<DWORD>(full.size() - 1), ERROR_INSUFFICIENT_BUFFER},
        {5, 4, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        WCHAR buffer[1100];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        SetLastError(0xDEAD);
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, buffer,
                                 c.Size, nullptr),
                  c.Result)
            << c.Size;
        EXPECT_EQ(std::u16string(buffer), full.substr(0, c.Result)) << c.Size;
        EXPECT_EQ(buffer[c.Size], u'#') << "wrote past a buffer of " << c.Size;
        EXPECT_EQ(GetLastError(), c.Error) << c.Size;
    }
}

TEST_F(ErrorTextTest, RefusedRequests) {
    WCHAR buffer[64] = {u'#'};
    const struct {
        const char* Name;
        DWORD Flags;
        DWORD Code;
        DWORD Size;
        DWORD Error;
    } cases[] = {
        {"unknown code", FORMAT_MESSAGE_FROM_SYSTEM, 99999, 64, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"no FROM_SYSTEM", FORMAT_MESSAGE_IGNORE_INSERTS, 5, 64, ERROR_INVALID_PARAMETER},
        {"a caller's text", FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_STRING, 5, 64, ERROR_INVALID_PARAMETER},
        {"an allocated buffer", FORMAT_MESSAGE_FROM_SYSTEM | 0x100, 5, 64, ERROR_INVALID_PARAMETER},
        {"no room", FORMAT_MESSAGE_FROM_SYSTEM, 5, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(c.Flags, nullptr, c.Code, 0, buffer, c.Size, nullptr), 0u) << c.Name;
        EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    }
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, nullptr, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    PlatformTest::FailCall("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
