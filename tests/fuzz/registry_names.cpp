// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Key paths and value names of the registry, from any UTF-16 text, on a private device root.
//
// The input is UTF-16LE code units, split at the first two NULs into a key path (below the
// scratch key "Fuzz"), a value name and value data. A path or name the registry accepts
// reads back identically, also when looked up with the other case of its ASCII letters; a
// path or name it refuses gets an error code and leaves the whole registry as it was.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/TestControl.h"
#include "Platform/registry/RegFile.h"
#include "dormivo/Registry.h"
#include "tests/fuzz/ScratchRoot.h"

namespace {

constexpr char16_t kScratch[] = u"Fuzz";

[[noreturn]] void Fail(const char* what, long rc) {
    std::fprintf(stderr, "registry_names: %s (rc=%ld)\n", what, rc);
    std::abort();
}

std::u16string FlipAsciiCase(std::u16string s) {
    for (char16_t& c : s) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        } else if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return s;
}

// The whole tree below a key: "path\" for each key, "path\:name" -> type and data for each value.
using Tree = std::map<std::u16string, std::vector<BYTE>>;

void Snapshot(HKEY hKey, const std::u16string& path, Tree& tree) {
    tree[path + u"\\"] = {};
    static std::vector<WCHAR> name(REG_MAX_VALUE_NAME + 1);  // made once: the walk runs often
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD cb = 0;
        if (RegEnumValueW(hKey, i, name.data(), &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        const std::u16string valueName(name.data(), cch);
        std::vector<BYTE> data(cb + sizeof(DWORD));
        std::memcpy(data.data(), &type, sizeof type);
        if (RegQueryValueExW(hKey, valueName.c_str(), nullptr, &type, data.data() + sizeof(DWORD), &cb) !=
            ERROR_SUCCESS) {
            Fail("an enumerated value cannot be read", 0);
        }
        tree[path + u"\\:" + valueName] = data;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[REG_MAX_KEY_NAME + 1];
        DWORD cch = REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(hKey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::u16string subName(name, cch);
        HKEY hSub = nullptr;
        const LONG rc = RegOpenKeyExW(hKey, subName.c_str(), 0, 0, &hSub);
        if (rc != ERROR_SUCCESS) Fail("an enumerated key cannot be opened", rc);
        Snapshot(hSub, path + u"\\" + subName, tree);
        RegCloseKey(hSub);
    }
}

Tree WholeRegistry() {
    Tree tree;
    Snapshot(HKEY_LOCAL_MACHINE, u"", tree);
    return tree;
}

void CheckValue(HKEY hKey, const std::u16string& name, const std::vector<BYTE>& expected) {
    DWORD type = 0;
    std::vector<BYTE> data(expected.size() + 8);
    DWORD cb = static_cast<DWORD>(data.size());
    const LONG rc = RegQueryValueExW(hKey, name.c_str(), nullptr, &type, data.data(), &cb);
    if (rc != ERROR_SUCCESS) Fail("a value set cannot be read back", rc);
    data.resize(cb);
    if (type != REG_BINARY || data != expected) Fail("a value reads back changed", rc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::UseScratchDeviceRoot("registry");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    const std::size_t firstNul = units.find(u'\0');
    const std::size_t secondNul = firstNul == std::u16string::npos ? firstNul : units.find(u'\0', firstNul + 1);
    const std::u16string pathPart = units.substr(0, firstNul);
    const std::u16string valueName =
        firstNul == std::u16string::npos ? std::u16string() : units.substr(firstNul + 1, secondNul - firstNul - 1);
    std::vector<BYTE> data;
    if (secondNul != std::u16string::npos) {
        for (std::size_t i = secondNul + 1; i < units.size(); ++i) {
            data.push_back(static_cast<BYTE>(units[i] & 0xFF));
            data.push_back(static_cast<BYTE>(units[i] >> 8));
        }
    }
    const std::u16string keyPath = std::u16string(kScratch) + u"\\" + pathPart;
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();

    std::vector<std::u16string_view> components;
    const bool pathValid = SplitRegistryPath(keyPath, components) == RegNameProblem::None;
    const bool nameValid = CheckRegistryValueName(valueName) == RegNameProblem::None;

    const Tree before = WholeRegistry();
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, 0, nullptr, &hKey, &disposition);
    if (!pathValid) {
        if (rc == ERROR_SUCCESS || hKey != nullptr) Fail("an invalid key path was created", rc);
        if (WholeRegistry() != before) Fail("a refused key path changed the registry", rc);
    } else {
        if (rc != ERROR_SUCCESS || hKey == nullptr) Fail("a valid key path was refused", rc);
        if (disposition != REG_CREATED_NEW_KEY) Fail("a new key reported as existing", rc);

        rc = RegSetValueExW(hKey, valueName.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        if (!nameValid) {
            if (rc == ERROR_SUCCESS) Fail("an invalid value name was set", rc);
            DWORD type = 0;
            if (RegQueryValueExW(hKey, valueName.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS) {
                Fail("a refused value name can be read", rc);
            }
        } else {
            if (rc != ERROR_SUCCESS) Fail("a valid value name was refused", rc);
            CheckValue(hKey, valueName, data);
            CheckValue(hKey, FlipAsciiCase(valueName), data);

            // The same key, by its path in the other case.
            HKEY hAgain = nullptr;
            rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FlipAsciiCase(keyPath).c_str(), 0, 0, &hAgain);
            if (rc != ERROR_SUCCESS) Fail("a created key cannot be opened in the other case", rc);
            CheckValue(hAgain, valueName, data);
            RegCloseKey(hAgain);

            // Creating it again opens it; the names keep the case they were created with.
            HKEY hExisting = nullptr;
            rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, FlipAsciiCase(keyPath).c_str(), 0, nullptr, 0, 0, nullptr,
                                 &hExisting, &disposition);
            if (rc != ERROR_SUCCESS || disposition != REG_OPENED_EXISTING_KEY)
                Fail("a created key is not found again", rc);
            RegCloseKey(hExisting);
            Tree after = WholeRegistry();
            std::u16string stored;
            for (const auto& part : components) stored += u"\\" + std::u16string(part);
            if (after.count(stored + u"\\") != 1 || after.count(stored + u"\\:" + valueName) != 1) {
                Fail("the stored names differ from the names given", 0);
            }
        }
        RegCloseKey(hKey);
    }

    rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kScratch);
    if (pathValid && rc != ERROR_SUCCESS) Fail("the scratch key cannot be deleted", rc);
    HKEY hGone = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScratch, 0, 0, &hGone) == ERROR_SUCCESS)
        Fail("a deleted key still opens", 0);
    if (WholeRegistry() != before) Fail("create and delete did not give back the registry", 0);
    if (PlatformTest::OpenHandleCount() != handlesBefore) Fail("a handle was left open", 0);
    return 0;
}
