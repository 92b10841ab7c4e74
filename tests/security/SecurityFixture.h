// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Small helpers of the security suite: a device root nested a few folders deep in a private
// folder (so a path that climbs out of it lands somewhere the test can see), a listing of a
// whole folder tree, the whole registry as a list of key paths, and a umask held for a scope.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace SecurityTest {

// Every file and folder below a folder, as paths relative to it.
inline std::set<std::string> TreeOf(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out.insert(std::filesystem::relative(it->path(), folder).string());
    }
    return out;
}

inline std::string Show(const std::set<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += "  " + p + "\n";
    return out;
}

// The permission bits of a file or folder (not following a link); nullopt when missing.
inline std::optional<mode_t> ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

// A private folder (the test's TempDeviceRoot) with the device root four levels below it:
// <outer>/l1/l2/l3/root. Anything a climbing path reaches within four levels stays in
// <outer>, where the test looks for it.
class NestedRoot {
  public:
    NestedRoot() : device_(outer_.Path() + "/l1/l2/l3/root") {
        std::filesystem::create_directories(device_);
        PlatformTest::SetDeviceRoot(device_);
        ::setenv("DORMIVO_ROOT", device_.c_str(), 1);
    }

    const std::string& Outer() const { return outer_.Path(); }
    const std::string& Device() const { return device_; }
    std::string HostPath(const std::string& relative) const { return device_ + "/" + relative; }

    // What lies in the outer folder but not inside the device root.
    std::set<std::string> OutsideDevice() const {
        std::set<std::string> out;
        for (const auto& p : TreeOf(outer_.Path())) {
            if (p != "l1" && p != "l1/l2" && p != "l1/l2/l3" && p != "l1/l2/l3/root" &&
                p.rfind("l1/l2/l3/root/", 0) != 0) {
                out.insert(p);
            }
        }
        return out;
    }

  private:
    TestSupport::TempDeviceRoot outer_;
    std::string device_;
};

// Sets the process's umask for a scope (tests run one per process).
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t old_;
};

inline void SetDword(const std::u16string& key, const std::u16string& name, DWORD value) {
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &hKey, &disposition), 0);
    ASSERT_EQ(RegSetValueExW(hKey, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
    RegCloseKey(hKey);
}

inline void CollectKeys(HKEY hKey, const std::u16string& path, std::vector<std::u16string>& out) {
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::u16string sub(name, cch);
        const std::u16string full = path.empty() ? sub : path + u"\\" + sub;
        out.push_back(full);
        HKEY hSub = nullptr;
        if (RegOpenKeyExW(hKey, sub.c_str(), 0, 0, &hSub) == ERROR_SUCCESS) {
            CollectKeys(hSub, full, out);
            RegCloseKey(hSub);
        }
    }
}

// Every key of the registry below HKEY_LOCAL_MACHINE, sorted.
inline std::vector<std::u16string> AllKeys() {
    std::vector<std::u16string> out;
    CollectKeys(HKEY_LOCAL_MACHINE, u"", out);
    std::sort(out.begin(), out.end());
    return out;
}

// The keys in after that are not in before.
inline std::vector<std::u16string> NewKeys(const std::vector<std::u16string>& before,
                                           const std::vector<std::u16string>& after) {
    std::vector<std::u16string> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
    return out;
}

inline bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
    return s.size() >= prefix.size() && EqualsIgnoreCase(std::u16string_view(s).substr(0, prefix.size()), prefix);
}

}  // namespace SecurityTest
