// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A host killed with SIGKILL in the middle of a sleep cycle: its log file holds every line it
// wrote, the registry is whole, and the next host on the same device root starts cleanly,
// even when a dead host's queue is left under its own process id.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryFile.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Registry.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ToolFixture.h"

namespace {

using TestSupport::ChildProcess;
using ToolTest::MessageLine;
using ToolTest::Starting;

const std::u16string kTellixer = u"SOFTWARE\\ZNK\\Tellixer";
constexpr char kHostLog[] = "Tellixer/dormivEB.log";  // the exe title of dormivo-host

// The log lines ("[A][...") of a text, each without its line end.
std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("[A][", 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void SetDword(const std::u16string& key, const char16_t* name, DWORD value) {
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &hKey, &disposition),
              static_cast<LONG>(ERROR_SUCCESS));
    ASSERT_EQ(RegSetValueExW(hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(hKey);
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        const std::string error = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return error;
    }
    std::string result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    } else {
        result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

struct KillPoint {
    const char* Name;
    unsigned CallbackDelayMs;                                // 0: the callback returns at once
    std::vector<std::pair<std::string, std::string>> Steps;  // command, the stdout line it awaits
    std::string LastLine;                                    // part of the last log line written before the kill
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.Name; }

class HostKilled : public ::testing::TestWithParam<KillPoint> {
  protected:
    void Send(ChildProcess& host, const std::string& command, const std::string& awaited) {
        host.Write(command + "\n");
        ASSERT_TRUE(host.WaitForLine(awaited)) << "no \"" << awaited << "\" after " << command << "; stderr:\n"
                                               << host.Stderr();
    }

    static bool IsReady(const std::string& line) { return line.rfind("ready pid=", 0) == 0; }

    TestSupport::TempDeviceRoot root_;
};

TEST_P(HostKilled, InTheMiddleOfASleepCycleLosesNoLineAndTheNextHostStartsClean) {
    const KillPoint& k = GetParam();
    // File output on, as a user sets it.
    SetDword(kTellixer, u"OutputType", 3);
    HKEY hZone = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kTellixer + u"\\Zone").c_str(), 0, nullptr, 0, 0, nullptr, &hZone,
                              &disposition),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(hZone);

    std::vector<std::string> argv{TestSupport::BinPath("dormivo-host"), "--commands"};
    if (k.CallbackDelayMs != 0) {
        argv.push_back("--callback-delay");
        argv.push_back(std::to_string(k.CallbackDelayMs));
    }
    auto first = std::make_unique<ChildProcess>(argv);
    first->Write("init\n");
    ASSERT_TRUE(first->WaitForLine(IsReady)) << first->Stderr();
    for (const auto& [command, awaited] : k.Steps) Send(*first, command, awaited);
    const pid_t deadPid = first->Pid();
    first->Signal(SIGKILL);
    ASSERT_EQ(first->Wait(), std::optional<int>(128 + SIGKILL));

    // Every line the host wrote is in its file, in order, and nothing else is.
    const std::vector<std::string> written = LogLines(first->Stderr());
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written.back().find(k.LastLine), std::string::npos) << written.back();
    const std::string bytes = TestSupport::ReadFileBytes(root_.HostPath(kHostLog));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    const std::string file = TestSupport::Narrow(TestSupport::DecodeUtf16Le(bytes.substr(2)));
    EXPECT_EQ(file.rfind("[", 0), 0u);
    EXPECT_NE(file.find("[dormivEB.exe]"), std::string::npos) << "no header line";
    EXPECT_EQ(LogLines(file), written);

    // The registry is whole and reads as before.
    EXPECT_EQ(IntegrityCheck(root_.HostPath("registry.db")), "ok");
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTellixer.c_str(), 0, 0, &hKey), static_cast<LONG>(ERROR_SUCCESS));
    DWORD value = 0;
    DWORD type = 0;
    DWORD cb = sizeof value;
    EXPECT_EQ(RegQueryValueExW(hKey, u"OutputType", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(hKey);
    EXPECT_EQ(value, 3u);

    // The killed host could not remove its queue; a reader of that name takes it over (and
    // its close removes it), as a later process with the same id would.
    const std::u16string deadQueue = TestSupport::Widen(TestSupport::MonitorQueueName(static_cast<unsigned>(deadPid)));
    MSGQUEUEOPTIONS readOptions = {sizeof(MSGQUEUEOPTIONS), 0, 3, 216, TRUE};
    HANDLE leftover = CreateMsgQueue(deadQueue.c_str(), &readOptions);
    ASSERT_NE(leftover, nullptr) << GetLastError();
    CloseMsgQueue(leftover);

    // The next host finds a dead host's queue, with an idle transition in it, under its own
    // process id: it reads nothing before the transitions sent to it.
    std::vector<std::string> stale{TestSupport::BinPath("dormivo_test_stalehost")};
    for (const std::string& word : TestSupport::ProgramCommand({TestSupport::BinPath("dormivo-host"), "--commands"})) {
        stale.push_back(word);
    }
    auto second = std::make_unique<ChildProcess>(stale);
    second->Write("init\n");
    ASSERT_TRUE(second->WaitForLine(IsReady)) << second->Stderr();
    Send(*second, "power on", MessageLine(POWER_STATE_ON));
    Send(*second, "power idle", "callback 3 TOGGLE_STATE");
    Send(*second, "deinit", "stopped");
    second->Write("quit\n");
    EXPECT_EQ(second->Wait(), std::optional<int>(0)) << second->Stderr();
    EXPECT_EQ(Starting(second->Lines(), "message "),
              (std::vector<std::string>{MessageLine(POWER_STATE_ON), MessageLine(POWER_STATE_IDLE),
                                        MessageLine(POWER_STATE_RESET)}));
    EXPECT_EQ(Starting(second->Lines(), "callback "), std::vector<std::string>{"callback 3 TOGGLE_STATE"});
    EXPECT_EQ(IntegrityCheck(root_.HostPath("registry.db")), "ok");
}

// A host's first load on a new device root, killed at points from its start to a little after
// it is ready: the new database and each of the logger's two settings batches (the settings key
// with its values and "Zone"; the built-in zones' keys) are there whole or not at all, and
// nothing else differs from the default image; the next host on the root makes what is
// missing, and the registry ends as after a first load that was not interrupted.
TEST(FirstLoadKilled, LeavesTheImageAndEachSettingsBatchWholeOrNotAtAll) {
    TestSupport::TempDeviceRoot root;
    // The whole registry as text, split into the logger's settings keys and the rest.
    struct Split {
        std::string Settings, Rest;
        std::size_t SettingsKeys = 0;
    };
    const auto read = [](const std::string& folder) {
        PlatformTest::SetDeviceRoot(folder);
        RegFile all, settings, rest;
        EXPECT_EQ(RegExportKey(HKEY_LOCAL_MACHINE, nullptr, all), 0);
        for (const RegFileKey& key : all.Keys) {
            const bool ours = key.Path.size() >= kTellixer.size() &&
                              key.Path.compare(0, kTellixer.size(), kTellixer) == 0 &&
                              (key.Path.size() == kTellixer.size() || key.Path[kTellixer.size()] == u'\\');
            (ours ? settings : rest).Keys.push_back(key);
        }
        Split split;
        std::string error;
        EXPECT_TRUE(WriteRegFile(settings, RegFileFormat::Utf8, split.Settings, error)) << error;
        EXPECT_TRUE(WriteRegFile(rest, RegFileFormat::Utf8, split.Rest, error)) << error;
        split.SettingsKeys = settings.Keys.size();
        return split;
    };
    const std::vector<std::string> argv{TestSupport::BinPath("dormivo-host"), "--commands"};
    // A host started and ended whole; how long it took from its start to ready.
    const auto startFully = [&](const std::string& folder) {
        const auto start = std::chrono::steady_clock::now();
        ChildProcess host(argv, {{"DORMIVO_ROOT", folder}});
        host.Write("init\n");
        EXPECT_TRUE(host.WaitForLine([](const std::string& l) { return l.rfind("ready pid=", 0) == 0; }))
            << host.Stderr();
        const auto ready = std::chrono::steady_clock::now() - start;
        host.Write("quit\n");
        EXPECT_EQ(host.Wait(), std::optional<int>(0)) << host.Stderr();
        return std::chrono::duration_cast<std::chrono::microseconds>(ready);
    };

    // The states a kill may leave: the image alone, with the first batch, with both.
    const std::string imageRoot = root.HostPath("image"), completeRoot = root.HostPath("complete");
    ASSERT_TRUE(std::filesystem::create_directory(imageRoot) && std::filesystem::create_directory(completeRoot));
    const Split image = read(imageRoot);
    const std::chrono::microseconds toReady = startFully(completeRoot);
    const Split complete = read(completeRoot);
    ASSERT_EQ(image.SettingsKeys, 0u);
    ASSERT_EQ(complete.Rest, image.Rest);  // a first load writes nothing but the logger's settings
    ASSERT_EQ(complete.SettingsKeys, 5u);  // Tellixer, Zone and the three built-in zones
    std::string firstBatch;
    {
        RegFile all;
        RegFileError parseError;
        ASSERT_TRUE(ParseRegFile(complete.Settings, all, parseError));
        RegFile batch;
        for (const RegFileKey& key : all.Keys) {
            if (key.Path == kTellixer || key.Path == kTellixer + u"\\Zone") batch.Keys.push_back(key);
        }
        ASSERT_EQ(batch.Keys.size(), 2u);
        std::string error;
        ASSERT_TRUE(WriteRegFile(batch, RegFileFormat::Utf8, firstBatch, error)) << error;
    }
    std::string none;
    {
        std::string error;
        ASSERT_TRUE(WriteRegFile(RegFile{}, RegFileFormat::Utf8, none, error)) << error;
    }

    // Kill points over the time a host takes to be ready (measured above, so that a slower
    // build or machine is cut at the same stages): two early, the rest close together over
    // the second half, where the load writes the registry, and a little beyond.
    std::vector<std::chrono::microseconds> delays{std::chrono::microseconds(0), toReady / 4};
    for (int i = 0; i <= 24; ++i) delays.push_back(toReady / 2 + toReady * i / 40);
    std::map<std::string, int> seen;
    int round = 0;
    for (const std::chrono::microseconds delay : delays) {
        SCOPED_TRACE(delay.count());
        const std::string folder = root.HostPath("kill" + std::to_string(round++));
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        {
            ChildProcess host(argv, {{"DORMIVO_ROOT", folder}});
            host.Write("init\n");
            std::this_thread::sleep_for(delay);
            host.Signal(SIGKILL);
            host.Wait();
        }
        if (TestSupport::FileExists(folder + "/registry.db")) {
            EXPECT_EQ(IntegrityCheck(folder + "/registry.db"), "ok");
        }
        const Split left = read(folder);
        EXPECT_EQ(left.Rest, image.Rest);
        const char* state = left.Settings == none                ? "image"
                            : left.Settings == firstBatch        ? "image and settings"
                            : left.Settings == complete.Settings ? "image, settings and zones"
                                                                 : nullptr;
        EXPECT_NE(state, nullptr) << "settings left half made:\n" << left.Settings;
        if (state != nullptr) ++seen[state];
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().filename().string().rfind("registry.db.new-", 0), std::string::npos) << entry.path();
        }

        startFully(folder);
        const Split after = read(folder);
        EXPECT_EQ(after.Rest, image.Rest);
        EXPECT_EQ(after.Settings, complete.Settings);
    }
    std::string figures;
    for (const auto& [state, count] : seen) figures += " " + state + ": " + std::to_string(count) + ";";
    std::printf("[ figures  ] states left by the kills:%s\n", figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Points, HostKilled,
                         ::testing::Values(
                             // The monitor thread is inside the host's idle callback.
                             KillPoint{"InsideTheIdleCallback",
                                       60000,
                                       {{"power idle", "callback 3 TOGGLE_STATE"}},
                                       "CDormivo::pfnChangeState = TOGGLE_STATE"},
                             // Paused for unattended mode, before the resume.
                             KillPoint{"BeforeTheResume",
                                       0,
                                       {{"power idle", "callback 3 TOGGLE_STATE"},
                                        {"power unattended", "callback 1 PAUSE_STATE"}},
                                       "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED"}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
