// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A host killed with SIGKILL in the middle of a sleep cycle: its log file holds every line it
// wrote, the registry is whole, and the next host on the same device root starts cleanly,
// even when a dead host's queue is left under its own process id.
#include <signal.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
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
