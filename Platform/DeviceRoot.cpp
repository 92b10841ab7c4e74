// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device root and the mapping of device paths onto it.
#include "dormivo/DeviceRoot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "Platform/Internal.h"
#include "Runtime/WideString.h"

namespace {

struct RootState {
    std::mutex Mutex;
    bool HasOverride = false;
    std::string Override;
};

RootState& Root() {
    static RootState* state = new RootState;
    return *state;
}

std::string DefaultRoot() {
    if (const char* root = std::getenv("DORMIVO_ROOT"); root != nullptr && root[0] != 0) return root;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::string(state) + "/dormivo";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && home[0] != 0 ? home : "/tmp") + "/.local/state/dormivo";
}

// mkdir -p, each new folder for the owner only.
void MakeFolders(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

}  // namespace

std::string GetDeviceRootPath() {
    std::string root;
    {
        RootState& r = Root();
        Platform::GuardedLock lock(r.Mutex);
        root = r.HasOverride ? r.Override : DefaultRoot();
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MakeFolders(root);
    return root;
}

namespace {

// Characters the device refuses in a file name, besides the separators and ':'.
bool IsReservedNameChar(WCHAR c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

}  // namespace

DWORD DevicePathToHostPath(LPCWSTR lpDevicePath, std::string& hostPath) {
    if (lpDevicePath == nullptr || lpDevicePath[0] == 0) return ERROR_PATH_NOT_FOUND;
    std::u16string_view path(lpDevicePath);
    // "\\server\share", "\\?\x", "\\.\x" name other file systems or raw devices.
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return ERROR_PATH_NOT_FOUND;
    std::string mapped = GetDeviceRootPath();
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && (path[i] == u'\\' || path[i] == u'/')) ++i;
        std::size_t end = i;
        while (end < path.size() && path[end] != u'\\' && path[end] != u'/') ++end;
        if (end == i) break;
        const std::u16string_view part = path.substr(i, end - i);
        if (part == u"..") return ERROR_PATH_NOT_FOUND;
        if (part.find(u':') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;  // "C:", streams
        for (const WCHAR c : part) {
            if (IsReservedNameChar(c)) return ERROR_INVALID_NAME;
        }
        // An unpaired surrogate would become U+FFFD on the way to UTF-8, so two device names
        // could meet in one host name.
        if (HasUnpairedSurrogate(part)) return ERROR_INVALID_NAME;
        if (part != u".") {
            mapped += '/';
            mapped += WideToUtf8(part);
        }
        i = end;
    }
    hostPath = mapped;
    return ERROR_SUCCESS;
}

namespace Platform {

void SetDeviceRootOverride(const std::string& hostPath) {
    RootState& r = Root();
    GuardedLock lock(r.Mutex);
    r.HasOverride = true;
    r.Override = hostPath;
}

}  // namespace Platform
