// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The accessory watch: the unattended decision from the registry, and the notifications
// on the headset and Bluetooth values, written by this process and by another.
#include "tests/dormivo/MonitorFixture.h"

namespace DormivoTest {
namespace {

const std::u16string kHardware = u"System\\State\\Hardware";
const std::u16string kDirectShow = u"Software\\ZNK\\DirectShow";

const std::string kHeadSetOn = "CBasePowerStateMethod::HeadSet_CONNECTED\n";
const std::string kHeadSetOff = "CBasePowerStateMethod::HeadSet_DISCONNECTED\n";
const std::string kA2dpOn = "CBasePowerStateMethod::BTSF_A2DP_CONNECTED\n";
const std::string kA2dpOff = "CBasePowerStateMethod::BTSF_A2DP_DISCONNECTED\n";

// How a registry value is set before the library loads.
struct Value {
    enum Kind { Keep, Missing, Dword, Text, Bytes } How = Keep;
    DWORD Number = 0;
    std::vector<BYTE> Data;
};
Value Keep() { return {Value::Keep, 0, {}}; }
Value Missing() { return {Value::Missing, 0, {}}; }
Value Dword(DWORD n) { return {Value::Dword, n, {}}; }
Value Text1() { return {Value::Text, 0, {}}; }
Value Bytes(std::vector<BYTE> data) { return {Value::Bytes, 0, std::move(data)}; }

struct DecisionCase {
    const char* Name;
    Value HeadSet;
    Value Bluetooth;
    Value Switch;
    bool NoHardwareKey;
    bool NoDirectShowKey;
    Lines Queries;  // the query lines after "CBasePowerStateMethod1::DoUnattended\n"
    bool Pause;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.Name; }

class DecisionTest : public MonitorTest, public ::testing::WithParamInterface<DecisionCase> {
  protected:
    static void Apply(const std::u16string& key, const std::u16string& name, const Value& v) {
        switch (v.How) {
            case Value::Keep: break;
            case Value::Missing:  // the key is there, the value is not
                SetDword(key, name, 0);
                DeleteValue(key, name);
                break;
            case Value::Dword: SetDword(key, name, v.Number); break;
            case Value::Text: SetValue(key, name, REG_SZ, u"1", 4); break;
            case Value::Bytes: SetValue(key, name, REG_BINARY, v.Data.data(), static_cast<DWORD>(v.Data.size())); break;
        }
    }
};

// The values are in place before the library loads, so no notification line interleaves.
TEST_P(DecisionTest, UnattendedPausesOnlyWhenNothingKeepsPlaybackAlive) {
    const DecisionCase& c = GetParam();
    if (c.NoHardwareKey) DeleteKey(kHardware);
    Apply(kHardware, u"HeadSet", c.HeadSet);
    Apply(kHardware, u"Bluetooth", c.Bluetooth);
    if (c.NoDirectShowKey) DeleteKey(kDirectShow);
    Apply(kDirectShow, u"EnableUnattendedNotPause", c.Switch);
    StartHost();
    const std::size_t mark = Mark();
    Broadcast(POWER_STATE_UNATTENDED);
    Fence();
    Lines expected = Lines{MessageLine(1, POWER_STATE_UNATTENDED), "[Dormivo] POWER_STATE_UNATTENDED \r\n",
                           "CBasePowerStateMethod1::DoUnattended\n"} +
                     c.Queries;
    if (c.Pause) expected.push_back("[host] change 1");
    EXPECT_EQ(Since(mark), expected + kFence);
    EXPECT_EQ(host_.Taken(), c.Pause ? std::vector<DWORD>{PAUSE_STATE} : std::vector<DWORD>{});
}

INSTANTIATE_TEST_SUITE_P(
    Registry, DecisionTest,
    ::testing::Values(
        // The chain stops at the first answer: with a headset, Bluetooth is not even read.
        DecisionCase{"HeadSetConnected", Dword(1), Dword(4), Dword(1), false, false, {kHeadSetOn}, false},
        DecisionCase{"HeadSetOtherNumber", Dword(2), Keep(), Keep(), false, true, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"HeadSetTooLong",
                     Bytes({1, 0, 0, 0, 0, 0, 0, 0}),
                     Keep(),
                     Keep(),
                     false,
                     true,
                     {kHeadSetOff, kA2dpOff},
                     true},
        DecisionCase{"BluetoothA2dpBit", Keep(), Dword(0x04), Keep(), false, true, {kHeadSetOff, kA2dpOn}, false},
        DecisionCase{
            "BluetoothA2dpAmongOthers", Keep(), Dword(0x0C), Keep(), false, true, {kHeadSetOff, kA2dpOn}, false},
        DecisionCase{"BluetoothOtherBits", Keep(), Dword(0x0B), Keep(), false, true, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"BluetoothMissing", Keep(), Missing(), Keep(), false, true, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"HardwareKeyMissing", Keep(), Keep(), Keep(), true, true, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchOn", Keep(), Keep(), Dword(1), false, false, {kHeadSetOff, kA2dpOff}, false},
        DecisionCase{"SwitchZero", Keep(), Keep(), Dword(0), false, false, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchTwo", Keep(), Keep(), Dword(2), false, false, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchValueMissing", Keep(), Keep(), Missing(), false, false, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchKeyMissing", Keep(), Keep(), Keep(), false, true, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchAsText", Keep(), Keep(), Text1(), false, false, {kHeadSetOff, kA2dpOff}, true},
        DecisionCase{"SwitchAsOneByte", Keep(), Keep(), Bytes({1}), false, false, {kHeadSetOff, kA2dpOff}, false},
        DecisionCase{
            "SwitchTooLong", Keep(), Keep(), Bytes({1, 0, 0, 0, 0}), false, false, {kHeadSetOff, kA2dpOff}, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The connection lines of the notifications, in order.
Lines Connections(const Lines& transcript, std::size_t from) {
    Lines out;
    for (std::size_t i = from; i < transcript.size(); ++i) {
        const std::string& t = transcript[i];
        if (t.rfind("[Dormivo] A2DP", 0) == 0 || t.rfind("[Dormivo] HEADSET", 0) == 0) out.push_back(t);
    }
    return out;
}

// The Bluetooth notification reports edges of the A2DP bit only.
TEST_F(MonitorTest, BluetoothNotificationsLogEachA2dpEdgeOnce) {
    Load();
    const std::size_t mark = Mark();
    for (DWORD value : {0u, 1u, 4u, 5u, 4u, 0u, 1u}) SetDword(kHardware, u"Bluetooth", value);
    SetDword(kHardware, u"HeadSet", 2);  // a fence: notifications arrive in order
    WaitForEntry("[Dormivo] HEADSET DisConnected\n", mark);
    EXPECT_EQ(Connections(transcript_, mark), (Lines{"[Dormivo] A2DP Connected\n", "[Dormivo] A2DP DisConnected\n",
                                                     "[Dormivo] HEADSET DisConnected\n"}));
}

// The headset notification keeps no state: every write gives its line.
TEST_F(MonitorTest, HeadSetNotificationsLogEveryWrite) {
    Load();
    const std::size_t mark = Mark();
    SetDword(kHardware, u"HeadSet", 1);
    SetDword(kHardware, u"HeadSet", 1);
    SetDword(kHardware, u"HeadSet", 2);
    WaitForEntry("[Dormivo] HEADSET DisConnected\n", mark);
    EXPECT_EQ(Connections(transcript_, mark), (Lines{"[Dormivo] HEADSET Connected\n", "[Dormivo] HEADSET Connected\n",
                                                     "[Dormivo] HEADSET DisConnected\n"}));
}

// A notification without data (the value deleted) or with under 4 bytes is ignored.
TEST_F(MonitorTest, NotificationsWithoutAWholeNumberAreIgnored) {
    Load();
    const std::size_t mark = Mark();
    const BYTE three[] = {4, 0, 0};
    const BYTE two[] = {1, 0};
    SetValue(kHardware, u"Bluetooth", REG_BINARY, three, sizeof three);
    DeleteValue(kHardware, u"Bluetooth");
    SetValue(kHardware, u"HeadSet", REG_BINARY, two, sizeof two);
    DeleteValue(kHardware, u"HeadSet");
    SetDword(kHardware, u"Bluetooth", 4);
    WaitForEntry("[Dormivo] A2DP Connected\n", mark);
    SetDword(kHardware, u"HeadSet", 1);
    WaitForEntry("[Dormivo] HEADSET Connected\n", mark);
    EXPECT_EQ(Connections(transcript_, mark), (Lines{"[Dormivo] A2DP Connected\n", "[Dormivo] HEADSET Connected\n"}));
}

// InitDormivo seeds the A2DP state from the registry: an A2DP device already connected is
// not reported again, and its disconnection is.
TEST_F(MonitorTest, InitSeedsTheA2dpState) {
    SetDword(kHardware, u"Bluetooth", 4);
    Load();
    CreatePluginWindow();
    std::size_t mark = Mark();
    Init(Record(0));
    EXPECT_EQ(Since(mark), NoDecoderLines() + ThreadStartLines() + Lines{kA2dpOn});
    mark = Mark();
    SetDword(kHardware, u"Bluetooth", 5);
    SetDword(kHardware, u"Bluetooth", 0);
    WaitForEntry("[Dormivo] A2DP DisConnected\n", mark);
    EXPECT_EQ(Connections(transcript_, mark), Lines{"[Dormivo] A2DP DisConnected\n"});
}

// Changes made by another process reach the notifications too.
TEST_F(MonitorTest, RegistryWritesOfAnotherProcessAreNoticed) {
    Load();
    const std::size_t mark = Mark();
    const std::string tool = TestSupport::BinPath("dormivo_test_regwrite");
    TestSupport::ProcessResult r = TestSupport::RunProcess({tool, "System\\State\\Hardware", "Bluetooth", "4"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    WaitForEntry("[Dormivo] A2DP Connected\n", mark);
    r = TestSupport::RunProcess({tool, "System\\State\\Hardware", "HeadSet", "1"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    WaitForEntry("[Dormivo] HEADSET Connected\n", mark);
    EXPECT_EQ(Connections(transcript_, mark), (Lines{"[Dormivo] A2DP Connected\n", "[Dormivo] HEADSET Connected\n"}));
}

}  // namespace
}  // namespace DormivoTest

namespace DormivoTest {
namespace {

// The notifications live from load to unload; one that could not be registered is not
// closed at unload.
TEST_F(MonitorTest, NotificationsAreClosedAtUnloadOnlyWhenRegistered) {
    const struct {
        bool FailRegistration;
        unsigned Closes;
    } cases[] = {{false, 2}, {true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FailRegistration ? "registration fails" : "registration succeeds");
        if (c.FailRegistration) {
            PlatformTest::FailCall("RegistryNotifyCallback", ERROR_OUTOFMEMORY, PlatformTest::FaultMode::Always);
        }
        Load();
        PlatformTest::ClearFaults();
        PlatformTest::CountCalls(true);
        ASSERT_TRUE(library_.Unload());
        EXPECT_EQ(PlatformTest::CallCount("RegistryCloseNotification"), c.Closes);
        PlatformTest::CountCalls(false);
    }
}

}  // namespace
}  // namespace DormivoTest
