// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The device root and the mapping of device paths onto it.
#include "dormivo/DeviceRoot.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Platform/Internal.h"
#include "Runtime/WideString.h"
#include "dormivo/Debug.h"

namespace {

struct RootState {
    std::mutex Mutex;
    bool HasOverride = false;
    std::string Override;
    std::string Reported;  // the last refusal written to the debug output, said once
};

RootState& Root() {
    static RootState* state = new RootState;
    return *state;
}

// The root the settings name, or "" and why there is none. Never a shared folder: without
// DORMIVO_ROOT, an absolute XDG_STATE_HOME or an absolute HOME there is no root at all.
std::string DefaultRoot(std::string& why) {
    if (const char* root = std::getenv("DORMIVO_ROOT"); root != nullptr && root[0] != 0) return root;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        return std::string(state) + "/dormivo";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/dormivo";
    }
    why =
        "no device root: HOME is not set to an absolute path and neither is XDG_STATE_HOME; set "
        "DORMIVO_ROOT to a folder of your own";
    return {};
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

// Why an existing file of the root may not be trusted ("" when it may): another user owns
// it, or group or others may write to it, so that someone else could replace or change the
// user's registry and log. As ssh refuses such a key file.
std::string Untrusted(const std::string& path, const char* what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const std::string named = std::string(what) + " " + path;
    if (st.st_uid != ::geteuid()) {
        return named + " belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
               std::to_string(::geteuid()) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return named + " may be written by " + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
               mode + "); chmod go-w it";
    }
    return {};
}

// The root, its registry and its log folder ("\Tellixer", the logger's), as far as they exist.
std::string RootRefusal(const std::string& root) {
    std::string why = Untrusted(root, "the device root");
    if (why.empty()) why = Untrusted(root + "/registry.db", "the registry");
    if (why.empty()) why = Untrusted(root + "/Tellixer", "the log folder");
    if (!why.empty()) why += "; refused (set DORMIVO_ROOT to a folder of your own)";
    return why;
}

// The root and why it is refused, under the state's lock.
std::string ResolveRoot(RootState& r, std::string& why) {
    std::string root = r.HasOverride ? r.Override : DefaultRoot(why);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty()) return root;
    MakeFolders(root);
    why = RootRefusal(root);
    return root;
}

}  // namespace

std::string GetDeviceRootPath() {
    std::string why;
    std::string root;
    bool report = false;
    {
        RootState& r = Root();
        Platform::GuardedLock lock(r.Mutex);
        root = ResolveRoot(r, why);
        report = !why.empty() && why != r.Reported;
        r.Reported = why;
    }
    if (report) {
        const std::u16string line = u"Dormivo platform: " + Utf8ToWide(why) + u"\n";
        OutputDebugStringW(line.c_str());
    }
    return why.empty() ? root : std::string();
}

std::string GetDeviceRootRefusal() {
    RootState& r = Root();
    Platform::GuardedLock lock(r.Mutex);
    std::string why;
    ResolveRoot(r, why);
    return why;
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
    if (mapped.empty()) return ERROR_ACCESS_DENIED;  // no root, or one refused (said on the debug output)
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
    r.HasOverride = !hostPath.empty();
    r.Override = hostPath;
}

}  // namespace Platform
