// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// System error texts: one sentence of our own for every error code the platform produces.
// Like the device's system texts, each ends with a carriage return and a line feed.
#include "dormivo/ErrorText.h"

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Runtime/WideString.h"
#include "dormivo/Kernel.h"

namespace {

struct ErrorText {
    DWORD Code;
    LPCWSTR Text;
};

constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, u"The operation finished without error.\r\n"},
    {ERROR_INVALID_FUNCTION, u"This function cannot be used here.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"No file of that name exists.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The path leads nowhere: a folder on it is missing or it is not allowed.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, u"No more files can be opened at this time.\r\n"},
    {ERROR_ACCESS_DENIED, u"Permission to do this was refused.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle does not name an open object.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory left to do this.\r\n"},
    {ERROR_INVALID_DATA, u"The data are damaged or not in the expected form.\r\n"},
    {ERROR_OUTOFMEMORY, u"Memory ran out before the operation could finish.\r\n"},
    {ERROR_WRITE_FAULT, u"The device failed while writing.\r\n"},
    {ERROR_READ_FAULT, u"The device failed while reading.\r\n"},
    {ERROR_GEN_FAILURE, u"The device reported a failure.\r\n"},
    {ERROR_SHARING_VIOLATION, u"Another user of the file keeps it from being used this way.\r\n"},
    {ERROR_HANDLE_EOF, u"The end of the file was reached.\r\n"},
    {ERROR_NOT_SUPPORTED, u"This request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, u"A file of that name is already there.\r\n"},
    {ERROR_INVALID_PARAMETER, u"One of the values passed is not valid.\r\n"},
    {ERROR_BROKEN_PIPE, u"The other end of the channel has gone.\r\n"},
    {ERROR_DISK_FULL, u"The storage has no room left.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer given is too small for the result.\r\n"},
    {ERROR_INVALID_NAME, u"The name contains characters a file name cannot hold.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The module could not be found or loaded.\r\n"},
    {ERROR_PROC_NOT_FOUND, u"The module has no entry of that name.\r\n"},
    {ERROR_NEGATIVE_SEEK, u"The file pointer cannot move in front of the start of the file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The folder still holds files or folders.\r\n"},
    {ERROR_BAD_PATHNAME, u"The path is not well formed.\r\n"},
    {ERROR_BUSY, u"The resource is in use; try again later.\r\n"},
    {ERROR_ALREADY_EXISTS, u"It cannot be created because it is already there.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name or path is too long.\r\n"},
    {ERROR_PIPE_NOT_CONNECTED, u"Nothing is connected at the other end of the channel.\r\n"},
    {ERROR_MORE_DATA, u"More data are waiting than the buffer could take.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"There are no more entries.\r\n"},
    {ERROR_BADDB, u"The registry database is damaged.\r\n"},
    {ERROR_BADKEY, u"The registry key is not valid.\r\n"},
    {ERROR_CANTOPEN, u"The registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, u"The registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, u"The registry key could not be written.\r\n"},
    {ERROR_REGISTRY_CORRUPT, u"The registry is damaged and cannot be used.\r\n"},
    {ERROR_KEY_DELETED, u"The registry key was deleted while it was open.\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE, u"The handle does not name a window.\r\n"},
    {ERROR_CLASS_ALREADY_EXISTS, u"A window class of that name is already registered.\r\n"},
    {ERROR_TIMEOUT, u"The wait ended before the operation finished.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The file holds no resource of that kind.\r\n"},
};

LPCWSTR FindText(DWORD code) {
    for (const ErrorText& entry : kTexts) {
        if (entry.Code == code) return entry.Text;
    }
    return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize, void*) {
    Platform::EntryGuard guard(Platform::FaultPoint::FormatMessageW);
    if (guard.Faulted()) return 0;
    // Only texts of the system, copied into the caller's buffer: a text from a caller's
    // source, or a buffer that this call would allocate, is not offered.
    constexpr DWORD kAllocateBuffer = 0x00000100;
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (dwFlags & (FORMAT_MESSAGE_FROM_STRING | kAllocateBuffer)) != 0 || lpBuffer == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LPCWSTR text = FindText(dwMessageId);
    if (text == nullptr) {
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    // The texts have no inserts, so FORMAT_MESSAGE_IGNORE_INSERTS changes nothing.
    WStrCopy(lpBuffer, nSize, text);
    const std::size_t full = WStrLen(text);
    if (full >= nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize - 1;
    }
    return static_cast<DWORD>(full);
}
