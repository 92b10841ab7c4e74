// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The fixture of the monitor's suite: a private device root, the real library loaded with
// dlopen, a plug-in window owned by the test thread, a host callback that records what it
// receives, and the captured debug output read as a transcript.
//
// The transcript holds one entry per debug line: for a line of the monitor ("...]Dormivo#<n>;
// <text>\n") the text as the monitor logged it; for any other line the line itself without
// its final line feed. The host callback writes "[host] change <code>" lines, so the order of
// callbacks among the monitor's lines shows in the transcript.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Dormivo/DormivoInternal.h"
#include "Platform/TestControl.h"
#include "dormivo/Debug.h"
#include "dormivo/Dormivo.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Registry.h"
#include "dormivo/Window.h"
#include "tests/support/TestSupport.h"

namespace DormivoTest {

using namespace std::chrono_literals;

inline constexpr auto kWaitLimit = 15s;  // bounds every wait for an asynchronous effect

// Host side of the change-state callback.
struct HostRecorder {
    std::mutex Mutex;
    std::vector<DWORD> Codes;
    // Runs on the monitor thread after the code has been recorded (nested calls into the
    // library, blocking, ...).
    std::function<void(DWORD)> Hook;

    std::vector<DWORD> Taken() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Codes;
    }
};

inline void HostChangeState(void* pContext, DWORD dwChangeState) {
    auto* recorder = static_cast<HostRecorder*>(pContext);
    NKDbgPrintfW(u"[host] change %u\n", dwChangeState);
    std::function<void(DWORD)> hook;
    {
        std::lock_guard<std::mutex> lock(recorder->Mutex);
        recorder->Codes.push_back(dwChangeState);
        hook = recorder->Hook;
    }
    if (hook) hook(dwChangeState);
}

// Non-zero and never dereferenced by the library.
inline int g_hostParam = 7;

enum class Decoder { None, WithEntry, WithoutEntry };

// The text of a transcript entry for a captured debug line.
inline std::string EntryOf(const std::u16string& line) {
    std::string text = TestSupport::Narrow(line);
    const std::size_t tag = text.find("]Dormivo#");
    if (tag != std::string::npos) {
        const std::size_t semicolon = text.find(';', tag);
        if (semicolon != std::string::npos) text = text.substr(semicolon + 1);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

using Lines = std::vector<std::string>;

inline Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string QueueName() { return TestSupport::MonitorQueueName(GetCurrentProcessId()); }

// The three lines each monitor thread logs when it starts.
inline Lines ThreadStartLines() {
    return {"[Dormivo] ProcessID =", QueueName(), "\n[Dormivo] +PowerStateMonitorThread...\r\n"};
}

// What InitDormivo logs first when no decoder module is installed.
inline Lines NoDecoderLines() {
    return {"[Dormivo] Not found nembo_mp4_decoder.dll \r\n", "[Dormivo] qLoadNEMBO is fail.\n"};
}

inline std::string MessageLine(DWORD message, DWORD flags) {
    char line[96];
    std::snprintf(line, sizeof line, "[Dormivo] Message=0x%08X; dwPmFlags=0x%08X \r\n", message, flags);
    return line;
}

// What the thread logs for each kind of message, with the registry's defaults (no headset,
// no A2DP device, the switch off) and no decoder module.
inline const Lines kFence = {MessageLine(1, POWER_STATE_ON), "[Dormivo] POWER_STATE_ON \r\n"};
inline const Lines kIdle = {MessageLine(1, POWER_STATE_IDLE), "CDormivo::pfnChangeState = TOGGLE_STATE\n",
                            "[host] change 3", "[Dormivo] POWER_STATE_IDLE \r\n", "[Dormivo] POWER_STATE_IDLE2 \r\n"};
inline const Lines kUnattendedPause = {MessageLine(1, POWER_STATE_UNATTENDED),
                                       "[Dormivo] POWER_STATE_UNATTENDED \r\n",
                                       "CBasePowerStateMethod1::DoUnattended\n",
                                       "CBasePowerStateMethod::HeadSet_DISCONNECTED\n",
                                       "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n",
                                       "[host] change 1"};
inline const Lines kUnattendedAgain = {MessageLine(1, POWER_STATE_UNATTENDED), "[Dormivo] POWER_STATE_UNATTENDED \r\n",
                                       "g_bNeedMorePower== FALSE\n"};
inline const Lines kResume = {MessageLine(1, POWER_STATE_RESUME), "[Dormivo] POWER_RESUME \r\n",
                              "CDormivo::pfnChangeState = UNTOGGLE_STATE\n", "[host] change 4",
                              "g_bNeedMorePower = TRUE\n"};

inline const Lines kStarted = ThreadStartLines() + Lines{"CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n"};

// The stop sequence of DeInitDormivo.
inline const Lines kStopStart = {"[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread...\r\n"};
inline const Lines kStopNormal =
    kStopStart + Lines{"[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n",
                       MessageLine(1, POWER_STATE_RESET), "[Dormivo] POWER_STATE_RESET \r\n",
                       "[Dormivo] -PowerStateMonitorThread...\r\n",
                       "[WMP] DLL_PROCESS_DETACH: Power state monitor thread end...\r\n"};

// The stop's wait line and the thread's own lines race (the thread may handle the stop
// message before the stop has logged that it waits): the wait line may stand anywhere after
// the first line and before the last. Puts it back in second place.
inline Lines WithWaitLineSecond(Lines lines) {
    const std::string& wait = kStopNormal[1];
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        if (lines[i] == wait) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            lines.insert(lines.begin() + 1, wait);
            break;
        }
    }
    return lines;
}

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.emplace();
        capture_ = std::make_unique<TestSupport::DebugCapture>();
    }

    void TearDown() override {
        if (library_.Loaded()) {
            library_.DeInit();
            library_.Unload();
        }
        if (window_ != nullptr) DestroyWindow(window_);
        capture_.reset();
    }

    // --- set-up ---------------------------------------------------------------------

    void InstallDecoder(Decoder decoder) {
        if (decoder == Decoder::None) return;
        const std::string source = TestSupport::BinPath(
            decoder == Decoder::WithEntry ? "nembo_mp4_decoder.dll" : "nembo_mp4_decoder_noentry.dll");
        std::filesystem::create_directories(root_->HostPath("Windows"));
        std::filesystem::copy_file(source, root_->HostPath("Windows/nembo_mp4_decoder.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void RemoveDecoder() { std::filesystem::remove(root_->HostPath("Windows/nembo_mp4_decoder.dll")); }

    void Load() {
        library_.Load();
        ASSERT_TRUE(library_.Loaded());
    }

    void CreatePluginWindow() {
        window_ = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"plug-in");
        ASSERT_NE(window_, nullptr);
    }

    // Library loaded, window present, record of method kind 0 registered.
    void StartHost(Decoder decoder = Decoder::None, DWORD dwMethod = 0) {
        InstallDecoder(decoder);
        Load();
        CreatePluginWindow();
        Init(Record(dwMethod));
    }

    PowerStateStruct Record(DWORD dwMethod, bool callback = true, bool param = true) {
        return PowerStateStruct{&host_, dwMethod, callback ? &HostChangeState : nullptr,
                                param ? static_cast<void*>(&g_hostParam) : nullptr};
    }

    HWND Init(PowerStateStruct record) { return library_.Init(&record); }
    HWND InitNull() { return library_.Init(nullptr); }
    void DeInit() { library_.DeInit(); }

    // --- registry -------------------------------------------------------------------

    static void SetValue(const std::u16string& key, const std::u16string& name, DWORD type, const void* data,
                         DWORD cb) {
        HKEY hKey = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                                  &disposition),
                  static_cast<LONG>(ERROR_SUCCESS));
        ASSERT_EQ(RegSetValueExW(hKey, name.c_str(), 0, type, static_cast<const BYTE*>(data), cb),
                  static_cast<LONG>(ERROR_SUCCESS));
        RegCloseKey(hKey);
    }

    static void SetDword(const std::u16string& key, const std::u16string& name, DWORD value) {
        SetValue(key, name, REG_DWORD, &value, sizeof value);
    }

    static void DeleteValue(const std::u16string& key, const std::u16string& name) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &hKey) != ERROR_SUCCESS) return;
        RegDeleteValueW(hKey, name.c_str());
        RegCloseKey(hKey);
    }

    static void DeleteKey(const std::u16string& key) { RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()); }

    // --- power transitions ----------------------------------------------------------

    // A full queue loses a broadcast: offer it again until the monitor's queue takes it.
    static void Broadcast(DWORD flags) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (BroadcastPowerTransition(flags) == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no queue took the broadcast " << flags;
            std::this_thread::sleep_for(1ms);
        }
    }

    // Writes raw bytes into the monitor's queue, as another process could.
    static void WriteRaw(const void* data, DWORD cb) {
        MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
        const std::u16string name = TestSupport::Widen(QueueName());
        HANDLE queue = OpenMsgQueueByName(name.c_str(), &options);
        ASSERT_NE(queue, nullptr) << "error " << GetLastError();
        EXPECT_TRUE(WriteMsgQueue(queue, data, cb, 5000, 0)) << "error " << GetLastError();
        CloseMsgQueue(queue);
    }

    // POWER_STATE_ON only logs its line: once that line is in, everything sent before it has
    // been handled.
    void Fence() {
        const std::size_t mark = Mark();
        Broadcast(POWER_STATE_ON);
        WaitForEntry("[Dormivo] POWER_STATE_ON \r\n", mark);
    }

    // --- observing ------------------------------------------------------------------

    void Collect() {
        for (const auto& line : capture_->Lines()) transcript_.push_back(EntryOf(line));
    }

    std::size_t Mark() {
        Collect();
        return transcript_.size();
    }

    std::vector<std::string> Since(std::size_t mark) {
        Collect();
        return std::vector<std::string>(
            transcript_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, transcript_.size())), transcript_.end());
    }

    // Waits until the transcript from `from` on holds an entry equal to text (the count-th
    // one); returns its index.
    std::size_t WaitForEntry(const std::string& text, std::size_t from, int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            Collect();
            int seen = 0;
            for (std::size_t i = from; i < transcript_.size(); ++i) {
                if (transcript_[i] == text && ++seen == count) return i;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no entry \"" << text << "\" in time";
                return transcript_.size();
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    std::size_t CountEntries(const std::string& text, std::size_t from = 0) {
        Collect();
        std::size_t n = 0;
        for (std::size_t i = from; i < transcript_.size(); ++i) n += transcript_[i] == text ? 1 : 0;
        return n;
    }

    // The wParams of the power messages that reached the plug-in window so far.
    std::vector<WPARAM> TakeWindowMessages() {
        std::vector<WPARAM> out;
        MSG msg{};
        while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
            if (msg.message == DORMIVO_POWER_MESSAGE) {
                EXPECT_EQ(msg.lParam, 0);
                out.push_back(msg.wParam);
            }
        }
        return out;
    }

    // Waits until the thread ended on its own (its exit line is logged and the queue is gone).
    void WaitForThreadExit(std::size_t from) { WaitForEntry("[Dormivo] -PowerStateMonitorThread...\r\n", from); }

    static bool MonitorQueueExists() {
        MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
        const std::u16string name = TestSupport::Widen(QueueName());
        HANDLE queue = OpenMsgQueueByName(name.c_str(), &options);
        if (queue == nullptr) return false;
        CloseMsgQueue(queue);
        return true;
    }

    std::optional<TestSupport::TempDeviceRoot> root_;
    std::unique_ptr<TestSupport::DebugCapture> capture_;
    TestSupport::DormivoLibrary library_;
    HWND window_ = nullptr;
    HostRecorder host_;
    std::vector<std::string> transcript_;
};

}  // namespace DormivoTest
