// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logger's test fixture: a private device root, a fixed clock and executable path,
// captured debug output and a context of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TestControl.h"
#include "Tellix/TellixInternal.h"
#include "dormivo/Kernel.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace TellixTest {

using Lines = std::vector<std::u16string>;

inline std::u16string Dec(unsigned long long v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    return s;
}

inline std::u16string Hex8(DWORD v) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s;
    for (int shift = 28; shift >= 0; shift -= 4) s.push_back(kDigits[(v >> shift) & 0xF]);
    return s;
}

inline std::string Show(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += "  <" + TestSupport::Narrow(l) + ">\n";
    return out;
}

class LoggerTest : public ::testing::Test {
  protected:
    static constexpr char16_t kExePath[] = u"\\Program Files\\Sample\\SamplePlayer.exe";
    static constexpr char kLogFile[] = "Tellixer/SampleCF.log";

    void SetUp() override {
        PlatformTest::Reset();
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        PlatformTest::SetModuleFileName(kExePath);
        PlatformTest::SetLocalTime(SYSTEMTIME{2024, 5, 3, 17, 14, 3, 27, 0});
        ResetExeFileTitle();
        PlatformTest::CaptureDebugOutput();
        ctx_ = std::make_unique<TellixContext>();
    }

    void TearDown() override {
        g_pLogger.store(nullptr);
        if (ctx_ != nullptr) {
            CloseLogFile(*ctx_);
            DeleteCriticalSection(&ctx_->m_csLock);
        }
        PlatformTest::StopDebugCapture();
        PlatformTest::Reset();
    }

    // A fresh context on the same device root, as at the next load of the library.
    void NewContext() {
        CloseLogFile(*ctx_);
        DeleteCriticalSection(&ctx_->m_csLock);
        ctx_ = std::make_unique<TellixContext>();
        g_pLogger.store(nullptr);
    }

    // Starts the context and makes it the logger.
    void Start() {
        ASSERT_EQ(StartLogger(*ctx_), 1u) << Show(PlatformTest::TakeDebugLines());
        g_pLogger.store(ctx_.get());
    }

    Lines TakeLines() { return PlatformTest::TakeDebugLines(); }

    // A first load on a throwaway context: the settings keys exist afterwards.
    void FirstLoad() {
        TellixContext first;
        EXPECT_EQ(StartLogger(first), 1u) << Show(PlatformTest::TakeDebugLines());
        CloseLogFile(first);
        DeleteCriticalSection(&first.m_csLock);
        PlatformTest::TakeDebugLines();
    }
    // A device-wide setting, written into the layout that a first load makes.
    void SetGlobal(const std::u16string& name, DWORD value) {
        if (!KeyExists(u"SOFTWARE\\ZNK\\Tellixer\\Zone")) FirstLoad();
        SetDword(u"SOFTWARE\\ZNK\\Tellixer", name, value);
    }

    // A logger line written on this thread: through the print at a location, as TELLIX_LOG
    // makes it, or with oneCall_ false through the older pair (the location, then the print).
    template <typename... Args>
    BOOL Log(DWORD zone, DWORD severity, DWORD error, LPCWSTR file, LONG line,
             WFormat<std::type_identity_t<Args>...> format, const Args&... args) {
        if (oneCall_) return LogPrintAt<Args...>(zone, severity, error, file, line, format, args...);
        if (!SetLogLocation(zone, severity, error, file, line)) return FALSE;
        return LogPrint<Args...>(format, args...);
    }
    bool oneCall_ = false;

    // The prefix of a registry diagnostic written on this thread at the fixed local time.
    static std::u16string RegDiag(const std::u16string& message) {
        return u"[14:03:27][SamplePlayer.exe][" + Dec(GetCurrentThreadId()) + u"]" + message + u"\n";
    }

    std::string HostPath(const std::string& relative) const { return root_->HostPath(relative); }
    std::string FileBytes(const std::string& relative = kLogFile) const {
        return TestSupport::ReadFileBytes(HostPath(relative));
    }
    std::u16string FileText(const std::string& relative = kLogFile) const {
        return TestSupport::DecodeUtf16Le(FileBytes(relative));
    }

    // Registry helpers, under HKEY_LOCAL_MACHINE.
    static void SetValue(const std::u16string& key, const std::u16string& name, DWORD type, const void* data,
                         DWORD cb) {
        HKEY h = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &h, &disposition), 0);
        ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), cb), 0);
        RegCloseKey(h);
    }
    static void SetDword(const std::u16string& key, const std::u16string& name, DWORD value) {
        SetValue(key, name, REG_DWORD, &value, sizeof value);
    }
    static std::optional<DWORD> ReadDword(const std::u16string& key, const std::u16string& name) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &h) != 0) return std::nullopt;
        DWORD type = 0, value = 0, cb = sizeof value;
        const LONG rc = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
        RegCloseKey(h);
        if (rc != 0 || type != REG_DWORD || cb != 4) return std::nullopt;
        return value;
    }
    static bool KeyExists(const std::u16string& key) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &h) != 0) return false;
        RegCloseKey(h);
        return true;
    }
    static std::vector<std::u16string> SubKeys(const std::u16string& key) {
        return Names(key, [](HKEY h, DWORD i, WCHAR* name, DWORD* cch) {
            return RegEnumKeyExW(h, i, name, cch, nullptr, nullptr, nullptr, nullptr);
        });
    }
    static std::vector<std::u16string> ValueNames(const std::u16string& key) {
        return Names(key, [](HKEY h, DWORD i, WCHAR* name, DWORD* cch) {
            return RegEnumValueW(h, i, name, cch, nullptr, nullptr, nullptr, nullptr);
        });
    }
    // The names that an enumeration call gives for the key, in its order.
    template <typename Enumerate>
    static std::vector<std::u16string> Names(const std::u16string& key, Enumerate enumerate) {
        std::vector<std::u16string> names;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &h) != 0) return names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            if (enumerate(h, i, name, &cch) != 0) break;
            names.emplace_back(name, cch);
        }
        RegCloseKey(h);
        return names;
    }

    std::unique_ptr<TestSupport::TempDeviceRoot> root_;
    std::unique_ptr<TellixContext> ctx_;
};

}  // namespace TellixTest
