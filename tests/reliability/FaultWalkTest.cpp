// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The fault walk: every platform call the library depends on, failed once (or for good) at
// the moment it matters, with the line it gives, what the library then does, and proof
// that it is still usable afterwards: the fault cleared, the next DeInitDormivo,
// InitDormivo, DeInitDormivo, unload and load all behave, and nothing is left open but what
// the failure itself kept.
#include "tests/dormivo/MonitorFixture.h"

namespace DormivoTest {
namespace {

// When the fault is armed.
enum class When {
    Load,   // before dlopen: the manager's notifications and the logger's start-up
    Init,   // before InitDormivo
    Cycle,  // after InitDormivo, before the sleep cycle
    Stop,   // before DeInitDormivo
};

// A value whose notification was not registered: written first, then the other one, whose
// line shows that the notifications have been delivered up to there.
enum class Watch { None, BluetoothLost, HeadSetLost };

enum class Reset { Forwarded, NotForwarded, Either };

struct Fault {
    const char* Name;
    When Phase;
    const char* Call;
    unsigned Nth;  // the n-th call from the moment it is armed; 0: every call
    DWORD Error;
    // Set-up before load.
    Decoder Module = Decoder::None;
    bool FileOutput = false;  // OutputType 3, the executable with version 1.0.2.15
    DWORD HeadSet = 0;
    DWORD Bluetooth = 0;
    bool NotPauseSwitch = false;
    // Outcome.
    Lines Expected = {};  // parts of debug lines, in this order, from the moment of the fault
    Lines Absent = {};    // parts that no debug line from then on holds
    bool Logging = true;  // the monitor's own lines are written
    bool WindowFound = true;
    bool ThreadRuns = true;
    std::vector<DWORD> Callbacks = {TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE};
    std::vector<WPARAM> Messages = {POWER_STATE_IDLE, POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_ON};
    Reset StopMessage = Reset::Forwarded;
    unsigned KeepAlive = 0;    // calls of the decoder's entry in the cycle
    std::size_t LeftOpen = 0;  // handles that the failure keeps for good
    bool LoggingAfterReload = true;
    Watch Lost = Watch::None;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.Name; }

const std::u16string kHardware = u"System\\State\\Hardware";
const std::u16string kTellixer = u"SOFTWARE\\ZNK\\Tellixer";

const std::string kExit = "[Dormivo] -PowerStateMonitorThread...\r\n";
const std::string kTryStop = "[WMP] DLL_PROCESS_DETACH: Try to stop power state monitor thread...\r\n";
const std::string kWaitStop = "[WMP] DLL_PROCESS_DETACH: Wait power state monitor thread stop...\r\n";
const std::string kThreadEnd = "[WMP] DLL_PROCESS_DETACH: Power state monitor thread end...\r\n";
const std::string kTimeout = "[WMP] DLL_PROCESS_DETACH: Timeout! Terminate power state monitor thread...\r\n";
const std::string kNoLogger = "[65][DShow::PowerStateMonitor]Initialize Tellix Failed ! ";
const std::string kGlobalFailed = "Create global setting in registry unsuccessfully";
const std::string kFound = "[Dormivo] Found KeepUnattendedModeMoreTime(),free nembo_mp4_decoder.dll \r\n";
const std::string kLoadOk = "[Dormivo] Load nembo_mp4_decoder.dll ok \r\n";
const std::string kLinkFailed = "[Dormivo] qLoadNEMBO is fail.\n";
const std::string kStartFree = "[Dormivo] Start to free nembo_mp4_decoder.dll \r\n";
const std::string kFreeOk = "[Dormivo] Free nembo_mp4_decoder.dll ok \r\n";
const std::string kNoMethod = "CDormivo::m_pPowerStateMethod = NULL\n";
const std::string kA2dpOff = "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n";
const std::string kHeadSetOff = "CBasePowerStateMethod::HeadSet_DISCONNECTED\n";
const std::string kVersionHeader = ".exe][Version : 1.0.2.15]\r";
const std::string kPlainHeader = ".exe]\r";

constexpr unsigned kEvery = 0;

class FaultWalk : public MonitorTest, public ::testing::WithParamInterface<Fault> {
  protected:
    // Counters and faults start afresh also when the walk is repeated in one process.
    void SetUp() override {
        PlatformTest::Reset();
        MonitorTest::SetUp();
    }

    void Arm(const Fault& f, When now) {
        if (f.Phase != now) return;
        armMark_ = Mark();
        // The cycle's faults count from the thread's first read (held since before
        // InitDormivo), so a read is always the first of them.
        const bool sitting = now == When::Cycle;
        if (sitting) {
            ASSERT_TRUE(PlatformTest::WaitUntilHeld("ReadMsgQueue", 15000));
        }
        PlatformTest::FailCall(f.Call, f.Error,
                               f.Nth == kEvery ? PlatformTest::FaultMode::Always : PlatformTest::FaultMode::Nth,
                               f.Nth == kEvery ? 1 : f.Nth);
        if (sitting) PlatformTest::ReleaseCall("ReadMsgQueue");
    }

    void Prepare(const Fault& f) {
        InstallDecoder(f.Module);
        if (f.HeadSet != 0) SetDword(kHardware, u"HeadSet", f.HeadSet);
        if (f.Bluetooth != 0) SetDword(kHardware, u"Bluetooth", f.Bluetooth);
        if (f.NotPauseSwitch) SetDword(u"Software\\ZNK\\DirectShow", u"EnableUnattendedNotPause", 1);
        if (f.FileOutput) {
            // The settings as a user sets them: the key with its Zone key, file output on.
            SetDword(kTellixer, u"OutputType", 3);
            SetDword(kTellixer, u"Severity", 3);
            SetDword(kTellixer, u"FileMode", 0);
            SetDword(kTellixer, u"TimeFormat", 0);
            HKEY hZone = nullptr;
            DWORD disposition = 0;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kTellixer + u"\\Zone").c_str(), 0, nullptr, 0, 0, nullptr,
                                      &hZone, &disposition),
                      static_cast<LONG>(ERROR_SUCCESS));
            RegCloseKey(hZone);
            PlatformTest::SetExeVersion(1, 0, 2, 15);
        }
    }

    // Writes one transition into the monitor's queue as another process would (time-out 0,
    // offered again while the queue is full). False when there is no queue to write to.
    static bool Offer(DWORD flags) {
        MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
        const std::u16string name = TestSupport::Widen(QueueName());
        const DWORD record[4] = {PBT_TRANSITION, flags, 0, 0};
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            HANDLE queue = OpenMsgQueueByName(name.c_str(), &options);
            if (queue == nullptr) return false;
            const BOOL written = WriteMsgQueue(queue, record, sizeof record, 0, 0);
            const DWORD error = GetLastError();
            CloseMsgQueue(queue);
            if (written) return true;
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT)) << "a writer sees only a full queue";
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the queue stayed full";
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    void CollectWindow() {
        for (WPARAM w : TakeWindowMessages()) seen_.push_back(w);
    }

    bool Seen(WPARAM flags) const { return std::find(seen_.begin(), seen_.end(), flags) != seen_.end(); }

    // Everything written before it has been handled, or the thread has gone.
    void Fence(std::size_t from) {
        if (!Offer(POWER_STATE_ON)) return;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        for (;;) {
            CollectWindow();
            if (Seen(POWER_STATE_ON) || CountEntries("[Dormivo] POWER_STATE_ON \r\n", from) > 0 ||
                CountEntries(kExit, from) > 0) {
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the fence was not handled";
                return;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    void WaitForCallbacks(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (host_.Taken().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
    }

    // The lost notification's value is written first; the other one's line shows that the
    // platform has delivered everything up to it.
    void CheckWatch(Watch lost) {
        if (lost == Watch::None) return;
        const std::size_t mark = Mark();
        const bool bluetoothLost = lost == Watch::BluetoothLost;
        SetDword(kHardware, bluetoothLost ? u"Bluetooth" : u"HeadSet", bluetoothLost ? 4 : 1);
        SetDword(kHardware, bluetoothLost ? u"HeadSet" : u"Bluetooth", bluetoothLost ? 1 : 4);
        WaitForEntry(bluetoothLost ? "[Dormivo] HEADSET Connected\n" : "[Dormivo] A2DP Connected\n", mark);
        EXPECT_EQ(CountEntries(bluetoothLost ? "[Dormivo] A2DP Connected\n" : "[Dormivo] HEADSET Connected\n", mark),
                  0u);
    }

    // Idle reaches the host and the window through a fresh InitDormivo; the stop then
    // leaves no queue behind.
    void CheckInitIdleDeInit() {
        const std::size_t callbacks = host_.Taken().size();
        seen_.clear();
        EXPECT_EQ(Init(Record(0)), window_);
        EXPECT_TRUE(MonitorQueueExists());
        EXPECT_TRUE(Offer(POWER_STATE_IDLE));
        WaitForCallbacks(callbacks + 1);
        const std::vector<DWORD> codes = host_.Taken();
        ASSERT_EQ(codes.size(), callbacks + 1);
        EXPECT_EQ(codes.back(), TOGGLE_STATE);
        DeInit();
        EXPECT_FALSE(MonitorQueueExists());
        CollectWindow();
        EXPECT_EQ(seen_, (std::vector<WPARAM>{POWER_STATE_IDLE, POWER_STATE_RESET}));
    }

    // Ordered parts: each expected text is part of a transcript entry after the one before.
    void ExpectInOrder(const Lines& expected, std::size_t from) {
        Collect();
        std::size_t at = from;
        for (const std::string& part : expected) {
            while (at < transcript_.size() && transcript_[at].find(part) == std::string::npos) ++at;
            if (at == transcript_.size()) {
                std::string shown;
                for (std::size_t i = from; i < transcript_.size(); ++i) shown += "  " + transcript_[i] + "\n";
                ADD_FAILURE() << "no line with \"" << part << "\" in its place; the lines were:\n" << shown;
                return;
            }
            ++at;
        }
    }

    std::size_t CountParts(const std::string& part, std::size_t from) {
        Collect();
        std::size_t n = 0;
        for (std::size_t i = from; i < transcript_.size(); ++i) n += transcript_[i].find(part) != std::string::npos;
        return n;
    }

    std::size_t armMark_ = 0;
    std::vector<WPARAM> seen_;
};

TEST_P(FaultWalk, GivesItsLineAndOutcomeAndLeavesTheLibraryUsable) {
    const Fault& f = GetParam();
    Prepare(f);
    const std::size_t handlesBefore = PlatformTest::OpenHandleCount();
    const std::size_t loadMark = Mark();

    // The run with the fault.
    Arm(f, When::Load);
    Load();
    CreatePluginWindow();
    Arm(f, When::Init);
    if (f.Phase == When::Cycle) PlatformTest::HoldCall("ReadMsgQueue");
    EXPECT_EQ(Init(Record(0)), f.WindowFound ? window_ : nullptr);
    EXPECT_EQ(MonitorQueueExists(), f.ThreadRuns);

    Arm(f, When::Cycle);
    const std::size_t cycleMark = Mark();
    for (DWORD flags : {POWER_STATE_IDLE, POWER_STATE_UNATTENDED, POWER_STATE_RESUME}) {
        if (!Offer(flags)) break;
    }
    Fence(cycleMark);
    CollectWindow();
    EXPECT_EQ(host_.Taken(), f.ThreadRuns ? f.Callbacks : std::vector<DWORD>{});
    EXPECT_EQ(seen_, f.ThreadRuns && f.WindowFound ? f.Messages : std::vector<WPARAM>{});
    EXPECT_EQ(PlatformTest::EventCount("KeepUnattendedModeMoreTime"), f.KeepAlive);
    CheckWatch(f.Lost);

    Arm(f, When::Stop);
    seen_.clear();
    DeInit();
    CollectWindow();
    const Reset stopMessage = f.ThreadRuns ? f.StopMessage : Reset::NotForwarded;
    if (stopMessage != Reset::Either) {
        EXPECT_EQ(Seen(POWER_STATE_RESET), stopMessage == Reset::Forwarded);
    }
    EXPECT_FALSE(MonitorQueueExists());

    ExpectInOrder(f.Expected, armMark_);
    for (const std::string& part : f.Absent) EXPECT_EQ(CountParts(part, armMark_), 0u) << part;
    EXPECT_EQ(CountEntries("[Dormivo] DLL_PROCESS_ATTACH\n", loadMark), f.Logging ? 1u : 0u);

    // Still usable: with the fault cleared, the same library and then a fresh load.
    PlatformTest::ClearFaults();
    DeInit();
    CheckInitIdleDeInit();
    ASSERT_TRUE(library_.Unload()) << "the library stayed mapped";

    const std::size_t reloadMark = Mark();
    Load();
    CheckInitIdleDeInit();
    EXPECT_EQ(CountEntries("[Dormivo] DLL_PROCESS_ATTACH\n", reloadMark), f.LoggingAfterReload ? 1u : 0u);
    ASSERT_TRUE(library_.Unload()) << "the library stayed mapped";
    EXPECT_EQ(PlatformTest::OpenHandleCount(), handlesBefore + f.LeftOpen);
}

const std::vector<DWORD> kNoPause = {TOGGLE_STATE, UNTOGGLE_STATE};

INSTANTIATE_TEST_SUITE_P(
    Walk, FaultWalk,
    ::testing::Values(
        // --- the monitor thread ----------------------------------------------------------
        Fault{.Name = "ReadEndNotCreated",
              .Phase = When::Init,
              .Call = "CreateMsgQueue",
              .Nth = 1,
              .Error = ERROR_OUTOFMEMORY,
              .Expected = {"[Dormivo] CreateMessageQueue R ERROR:14\r\n", kExit},
              .Absent = {"CreateMessageQueue W", "Check the Power handle", kTryStop},
              .ThreadRuns = false},
        Fault{.Name = "WriteEndNotCreated",
              .Phase = When::Init,
              .Call = "CreateMsgQueue",
              .Nth = 2,
              .Error = ERROR_TOO_MANY_OPEN_FILES,
              .Expected = {"[Dormivo] CreateMessageQueue W ERROR:4\r\n", kExit},
              .Absent = {"Check the Power handle", kTryStop},
              .ThreadRuns = false},
        Fault{.Name = "NotificationsNotGranted",
              .Phase = When::Init,
              .Call = "RequestPowerNotifications",
              .Nth = 1,
              .Error = ERROR_NOT_ENOUGH_MEMORY,
              .Expected = {"[Dormivo] Check the Power handle(8)\r\n", kExit},
              .Absent = {"StopNotifications", kTryStop},
              .ThreadRuns = false},
        // The first read is the one the new thread begins with.
        Fault{.Name = "ReadFails",
              .Phase = When::Cycle,
              .Call = "ReadMsgQueue",
              .Nth = 2,
              .Error = ERROR_INVALID_HANDLE,
              .Expected = {"[Dormivo] POWER_STATE_IDLE2 \r\n",
                           "[Dormivo] PowerStateMonitorThread: ReadMsgQueue: ERROR:6\r\n", kExit},
              .Absent = {"POWER_STATE_UNATTENDED", kTryStop},
              .Callbacks = {TOGGLE_STATE},
              .Messages = {POWER_STATE_IDLE},
              .StopMessage = Reset::NotForwarded},
        Fault{.Name = "StopNotificationsFails",
              .Phase = When::Stop,
              .Call = "StopPowerNotifications",
              .Nth = 1,
              .Error = ERROR_INVALID_HANDLE,
              .Expected = {kTryStop, "[Dormivo] POWER_STATE_RESET \r\n",
                           "[Dormivo] PowerStateMonitorThread: StopNotifications ERROR:6\r\n", kExit, kThreadEnd},
              // The request that could not be ended stays with the power manager.
              .LeftOpen = 1},
        Fault{.Name = "StopMessageNotWritten",
              .Phase = When::Stop,
              .Call = "WriteMsgQueue",
              .Nth = 1,
              .Error = ERROR_TIMEOUT,
              .Expected = {kTryStop},
              .Absent = {kWaitStop, "POWER_STATE_RESET", kExit, kThreadEnd, kTimeout},
              .StopMessage = Reset::NotForwarded},
        Fault{.Name = "StopWaitFails",
              .Phase = When::Stop,
              .Call = "WaitForSingleObject",
              .Nth = 1,
              .Error = ERROR_INVALID_HANDLE,
              .Expected = {kTryStop, kWaitStop, kTimeout},
              .Absent = {kThreadEnd},
              // The thread may or may not have taken the reset before it was ended.
              .StopMessage = Reset::Either},
        Fault{.Name = "WindowMessageNotPosted",
              .Phase = When::Cycle,
              .Call = "PostMessageW",
              .Nth = 1,
              .Error = ERROR_NOT_ENOUGH_MEMORY,
              .Expected = {"[Dormivo] POWER_STATE_IDLE2 \r\n"},
              .Messages = {POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_ON}},
        Fault{.Name = "WindowCheckFails",
              .Phase = When::Cycle,
              .Call = "IsWindow",
              .Nth = 1,
              .Error = ERROR_INVALID_WINDOW_HANDLE,
              .Expected = {"[Dormivo] POWER_STATE_IDLE2 \r\n"},
              .Messages = {POWER_STATE_UNATTENDED, POWER_STATE_RESUME, POWER_STATE_ON}},

        // --- InitDormivo -----------------------------------------------------------------
        Fault{.Name = "ThreadNotCreated",
              .Phase = When::Init,
              .Call = "CreateThread",
              .Nth = 1,
              .Error = ERROR_NOT_ENOUGH_MEMORY,
              .Expected = {"CDormivo::Create power state monitor thread fail!\r\n", kA2dpOff},
              .Absent = {"+PowerStateMonitorThread", kTryStop},
              .ThreadRuns = false},
        Fault{
            .Name = "MethodObjectNotAllocated",
            .Phase = When::Init,
            .Call = "AllocNothrow",
            .Nth = 1,
            .Error = ERROR_NOT_ENOUGH_MEMORY,
            .Expected = {"\n[Dormivo] +PowerStateMonitorThread...\r\n", "CDormivo::pfnChangeState = TOGGLE_STATE\n",
                         "[Dormivo] POWER_STATE_UNATTENDED \r\n", kNoMethod, "[Dormivo] POWER_RESUME \r\n", kNoMethod},
            .Absent = {"CBasePowerStateMethod1::DoUnattended"},
            .Callbacks = {TOGGLE_STATE}},
        Fault{.Name = "WindowNotFound",
              .Phase = When::Init,
              .Call = "FindWindowW",
              .Nth = 1,
              .Error = ERROR_INVALID_WINDOW_HANDLE,
              .Expected = {"[Dormivo] POWER_STATE_IDLE2 \r\n", "[Dormivo] POWER_RESUME \r\n"},
              .WindowFound = false,
              .StopMessage = Reset::NotForwarded},
        Fault{.Name = "A2dpSeedKeyNotOpened",
              .Phase = When::Init,
              .Call = "RegOpenKeyExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .Bluetooth = BTSF_A2DP_CONNECTED,
              .Expected = {"\n[Dormivo] +PowerStateMonitorThread...\r\n", kA2dpOff,
                           "CBasePowerStateMethod::BTSF_A2DP_CONNECTED\n"},
              .Callbacks = kNoPause},
        Fault{.Name = "A2dpSeedValueNotRead",
              .Phase = When::Init,
              .Call = "RegQueryValueExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .Bluetooth = BTSF_A2DP_CONNECTED,
              .Expected = {"\n[Dormivo] +PowerStateMonitorThread...\r\n", kA2dpOff,
                           "CBasePowerStateMethod::BTSF_A2DP_CONNECTED\n"},
              .Callbacks = kNoPause},

        // --- the pause decision ----------------------------------------------------------
        Fault{.Name = "HeadSetKeyNotOpened",
              .Phase = When::Cycle,
              .Call = "RegOpenKeyExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .HeadSet = 1,
              .Expected = {"CBasePowerStateMethod1::DoUnattended\n", kHeadSetOff, kA2dpOff, "[host] change 1"},
              .Absent = {"HeadSet_CONNECTED"}},
        Fault{.Name = "HeadSetValueNotRead",
              .Phase = When::Cycle,
              .Call = "RegQueryValueExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .HeadSet = 1,
              .Expected = {"CBasePowerStateMethod1::DoUnattended\n", kHeadSetOff, kA2dpOff, "[host] change 1"},
              .Absent = {"HeadSet_CONNECTED"}},
        Fault{.Name = "BluetoothKeyNotOpened",
              .Phase = When::Cycle,
              .Call = "RegOpenKeyExW",
              .Nth = 2,
              .Error = ERROR_ACCESS_DENIED,
              .Bluetooth = BTSF_A2DP_CONNECTED,
              .Expected = {"CBasePowerStateMethod1::DoUnattended\n", kHeadSetOff, kA2dpOff, "[host] change 1"}},
        Fault{.Name = "SwitchKeyNotOpened",
              .Phase = When::Cycle,
              .Call = "RegOpenKeyExW",
              .Nth = 3,
              .Error = ERROR_ACCESS_DENIED,
              .NotPauseSwitch = true,
              .Expected = {"CBasePowerStateMethod1::DoUnattended\n", kHeadSetOff, kA2dpOff, "[host] change 1"}},
        Fault{.Name = "SwitchValueNotRead",
              .Phase = When::Cycle,
              .Call = "RegQueryValueExW",
              .Nth = 3,
              .Error = ERROR_ACCESS_DENIED,
              .NotPauseSwitch = true,
              .Expected = {"CBasePowerStateMethod1::DoUnattended\n", kHeadSetOff, kA2dpOff, "[host] change 1"}},

        // --- the decoder link ------------------------------------------------------------
        Fault{.Name = "DecoderNotLoaded",
              .Phase = When::Init,
              .Call = "LoadLibraryW",
              .Nth = 1,
              .Error = ERROR_MOD_NOT_FOUND,
              .Module = Decoder::WithEntry,
              .Expected = {"[Dormivo] Not found nembo_mp4_decoder.dll \r\n", kLinkFailed},
              .Absent = {kFound, kStartFree}},
        Fault{.Name = "DecoderNotLoadedAgain",
              .Phase = When::Init,
              .Call = "LoadLibraryW",
              .Nth = 2,
              .Error = ERROR_MOD_NOT_FOUND,
              .Module = Decoder::WithEntry,
              .Expected = {kFound, kLinkFailed},
              .Absent = {kLoadOk, kStartFree}},
        Fault{.Name = "EntryNotFound",
              .Phase = When::Init,
              .Call = "GetProcAddressW",
              .Nth = 1,
              .Error = ERROR_PROC_NOT_FOUND,
              .Module = Decoder::WithEntry,
              .Expected = {"[Dormivo] Not found KeepUnattendedModeMoreTime() in nembo_mp4_decoder.dll! \r\n", kFreeOk,
                           kLinkFailed},
              .Absent = {kStartFree}},
        // The second lookup is stored untested: the link succeeds with no entry to call.
        Fault{.Name = "EntryNotFoundAgain",
              .Phase = When::Init,
              .Call = "GetProcAddressW",
              .Nth = 2,
              .Error = ERROR_PROC_NOT_FOUND,
              .Module = Decoder::WithEntry,
              .Expected = {kFound, kLoadOk, kTryStop, kStartFree, kFreeOk},
              .Absent = {kLinkFailed, "g_pfnKeepUnattendedModeMoreTime"}},
        Fault{.Name = "DecoderNotReleasedAfterLookup",
              .Phase = When::Init,
              .Call = "FreeLibrary",
              .Nth = 1,
              .Error = ERROR_GEN_FAILURE,
              .Module = Decoder::WithEntry,
              .Expected = {kFound, "[Dormivo] Free nembo_mp4_decoder.dll fail 2 \r\n", kLinkFailed, kTryStop,
                           kStartFree, kFreeOk},
              .Absent = {"g_pfnKeepUnattendedModeMoreTime"}},
        // The handle is forgotten although the release failed: the module stays loaded.
        Fault{.Name = "ModuleWithoutEntryNotReleased",
              .Phase = When::Init,
              .Call = "FreeLibrary",
              .Nth = 1,
              .Error = ERROR_GEN_FAILURE,
              .Module = Decoder::WithoutEntry,
              .Expected = {"[Dormivo] Not found KeepUnattendedModeMoreTime() in nembo_mp4_decoder.dll! \r\n",
                           "[Dormivo] Free nembo_mp4_decoder.dll fail 1 \r\n", kLinkFailed},
              .Absent = {kStartFree},
              .LeftOpen = 1},
        Fault{.Name = "DecoderReleaseFailsAtStop",
              .Phase = When::Stop,
              .Call = "FreeLibrary",
              .Nth = 1,
              .Error = ERROR_GEN_FAILURE,
              .Module = Decoder::WithEntry,
              .Expected = {kTryStop, kThreadEnd, kStartFree, kFreeOk},
              .KeepAlive = 1,
              .LeftOpen = 1},

        // --- load: the manager's notifications -------------------------------------------
        Fault{.Name = "BluetoothNotificationNotRegistered",
              .Phase = When::Load,
              .Call = "RegistryNotifyCallback",
              .Nth = 1,
              .Error = ERROR_OUTOFMEMORY,
              .Expected = {"[Dormivo] DLL_PROCESS_ATTACH\n", "[Dormivo] HEADSET Connected\n"},
              .Lost = Watch::BluetoothLost},
        Fault{.Name = "HeadSetNotificationNotRegistered",
              .Phase = When::Load,
              .Call = "RegistryNotifyCallback",
              .Nth = 2,
              .Error = ERROR_OUTOFMEMORY,
              .Expected = {"[Dormivo] DLL_PROCESS_ATTACH\n", "[Dormivo] A2DP Connected\n"},
              .Lost = Watch::HeadSetLost},

        // --- load: the logger's start-up, first load on a new device ----------------------
        Fault{.Name = "ParentKeyNotOpened",
              .Phase = When::Load,
              .Call = "RegOpenKeyExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .Expected = {"TellixParentKey = SOFTWARE\\ZNK\\",
                           "Open registry key SOFTWARE\\ZNK\\ unsuccessfully, Last Error = 0x00000005", kGlobalFailed,
                           kNoLogger},
              .Logging = false},
        Fault{.Name = "SettingsKeyNotCreated",
              .Phase = When::Load,
              .Call = "RegCreateKeyExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .Expected = {"Create registry key Tellixer unsuccessfully, Last Error = 0x00000005", kGlobalFailed,
                           kNoLogger},
              .Logging = false},
        Fault{.Name = "DefaultValueNotWritten",
              .Phase = When::Load,
              .Call = "RegSetValueExW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .Expected = {"Set value of OutputType in registry key Tellixer unsuccessfully, Last Error = 0x00000005",
                           "Succeed to set value of Severity in registry key Tellixer",
                           "Succeed to create subkey Zone of Tellixer", kGlobalFailed, kNoLogger},
              .Logging = false},
        // The settings key is left without its Zone key: the next load makes it, and logs.
        Fault{
            .Name = "ZoneKeyNotCreated",
            .Phase = When::Load,
            .Call = "RegCreateKeyExW",
            .Nth = 2,
            .Error = ERROR_ACCESS_DENIED,
            .Expected = {"Failed to create subkey Zone of Tellixer, Last Error = 0x00000005", kGlobalFailed, kNoLogger},
            .Logging = false},
        Fault{.Name = "ZoneKeyNotMade",
              .Phase = When::Load,
              .Call = "RegCreateKeyExW",
              .Nth = 3,
              .Error = ERROR_ACCESS_DENIED,
              .Expected = {"Failed to create subkey Tellix of SOFTWARE\\ZNK\\Tellixer\\Zone, Last Error = 0x00000005",
                           "[1][Tellix]Create zone setting unsuccessfully",
                           "Create zone setting for Tellix unsuccessfully\n", kNoLogger},
              .Logging = false},
        Fault{.Name = "ZoneEnableNotRead",
              .Phase = When::Load,
              .Call = "RegQueryValueExW",
              .Nth = 5,
              .Error = ERROR_ACCESS_DENIED,
              .Expected = {"Read value from registry key SOFTWARE\\ZNK\\Tellixer\\Zone\\Tellix\\OutputEnable with zone "
                           "name Tellix unsuccessfully",
                           "[1][Tellix]Read zone setting unsuccessfully",
                           "Create zone setting for Tellix unsuccessfully\n", kNoLogger},
              .Absent = {"[2][Win32]"},
              .Logging = false},

        // --- load: the log file -----------------------------------------------------------
        Fault{.Name = "LogFolderNotCreated",
              .Phase = When::Load,
              .Call = "CreateDirectoryW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .FileOutput = true,
              .Expected = {"Create the log foder \\Tellixer\\ unsuccessfully\n", kNoLogger},
              .Logging = false},
        Fault{.Name = "LogFileNotCreated",
              .Phase = When::Load,
              .Call = "CreateFileW",
              .Nth = 1,
              .Error = ERROR_ACCESS_DENIED,
              .FileOutput = true,
              .Expected = {"Failed to create log file \\Tellixer\\test_rB9.log\n",
                           "Create the log file \\Tellixer\\test_rB9.log unsuccessfully\n", kNoLogger},
              .Logging = false},
        Fault{.Name = "ProgramPathUnknown",
              .Phase = When::Load,
              .Call = "GetModuleFileNameW",
              .Nth = kEvery,
              .Error = ERROR_INSUFFICIENT_BUFFER,
              .FileOutput = true,
              .Expected = {"[Tellix]Failed to GetModuleFileName in GetExeFileTitle",
                           "Failed to get exe file title, cannot create log file\n", kNoLogger},
              .Logging = false},
        Fault{.Name = "ProgramPathUnknownForTheVersion",
              .Phase = When::Load,
              .Call = "GetModuleFileNameW",
              .Nth = 3,
              .Error = ERROR_INSUFFICIENT_BUFFER,
              .FileOutput = true,
              .Expected = {"[Tellix]Failed to GetModuleFileName in GetExeVersionInfo", kPlainHeader,
                           "[Dormivo] DLL_PROCESS_ATTACH\n"},
              .Absent = {kVersionHeader}},
        Fault{.Name = "VersionSizeUnknown",
              .Phase = When::Load,
              .Call = "GetFileVersionInfoSizeW",
              .Nth = 1,
              .Error = ERROR_RESOURCE_TYPE_NOT_FOUND,
              .FileOutput = true,
              .Expected = {kPlainHeader, "[Dormivo] DLL_PROCESS_ATTACH\n"},
              .Absent = {kVersionHeader, "Failed to GetFileVersionInfo"}},
        Fault{.Name = "VersionNotRead",
              .Phase = When::Load,
              .Call = "GetFileVersionInfoW",
              .Nth = 1,
              .Error = ERROR_RESOURCE_TYPE_NOT_FOUND,
              .FileOutput = true,
              .Expected = {"[Tellix]Failed to GetFileVersionInfo from \\", kPlainHeader,
                           "[Dormivo] DLL_PROCESS_ATTACH\n"},
              .Absent = {kVersionHeader}},
        Fault{.Name = "VersionNotFoundInResource",
              .Phase = When::Load,
              .Call = "VerQueryValueW",
              .Nth = 1,
              .Error = ERROR_RESOURCE_TYPE_NOT_FOUND,
              .FileOutput = true,
              .Expected = {"[Tellix]Failed to VerQueryValue from \\", kPlainHeader, "[Dormivo] DLL_PROCESS_ATTACH\n"},
              .Absent = {kVersionHeader}},
        Fault{.Name = "VersionBufferNotAllocated",
              .Phase = When::Load,
              .Call = "AllocNothrow",
              .Nth = 1,
              .Error = ERROR_NOT_ENOUGH_MEMORY,
              .FileOutput = true,
              .Expected = {kPlainHeader, "[Dormivo] DLL_PROCESS_ATTACH\n"},
              .Absent = {kVersionHeader, "[Tellix]Failed"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace DormivoTest
