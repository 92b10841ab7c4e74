// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The accessory decisions over what the sound server and BlueZ hand out.
#include <gtest/gtest.h>

#include "tools/dormivo-bridge/Accessories.h"
#include "tools/dormivo-bridge/Bluez.h"
#include "tools/dormivo-bridge/SoundServer.h"

namespace {

struct PortCase {
    const char* Name;
    int Available;
    std::uint32_t Type;
    bool Expected;
};

TEST(HeadphonePort, TheActivePortDecides) {
    const PortCase cases[] = {
        {"analog-output-headphones", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_HEADPHONES, true},
        {"analog-output-headphones", PA_PORT_AVAILABLE_NO, PA_DEVICE_PORT_TYPE_HEADPHONES, false},
        {"analog-output-headphones", PA_PORT_AVAILABLE_UNKNOWN, PA_DEVICE_PORT_TYPE_HEADPHONES, true},
        {"headset-output", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_HEADSET, true},
        {"analog-output-speaker", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_SPEAKER, false},
        {"hdmi-output-0", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_HDMI, false},
        {"analog-output-lineout", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_LINE, false},
        // A server before port types: the name tells.
        {"analog-output-headphones", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_UNKNOWN, true},
        {"Headset-Output", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_UNKNOWN, true},
        {"analog-output", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_UNKNOWN, false},
        // A typed port is not second-guessed by its name.
        {"headphones-but-a-speaker", PA_PORT_AVAILABLE_YES, PA_DEVICE_PORT_TYPE_SPEAKER, false},
    };
    for (const PortCase& c : cases) {
        pa_sink_port_info port{};
        port.name = c.Name;
        port.available = c.Available;
        port.type = c.Type;
        pa_sink_port_info* ports[] = {&port, nullptr};
        pa_sink_info sink{};
        sink.n_ports = 1;
        sink.ports = ports;
        sink.active_port = &port;
        EXPECT_EQ(Bridge::IsHeadphonePortActive(sink), c.Expected) << c.Name << " available " << c.Available;
    }
}

TEST(HeadphonePort, ASinkWithoutAnActivePortIsNoHeadphone) {
    pa_sink_port_info port{};
    port.name = "analog-output-headphones";
    port.available = PA_PORT_AVAILABLE_YES;
    port.type = PA_DEVICE_PORT_TYPE_HEADPHONES;
    pa_sink_port_info* ports[] = {&port, nullptr};
    pa_sink_info sink{};  // a null sink has no ports at all
    EXPECT_FALSE(Bridge::IsHeadphonePortActive(sink));
    sink.n_ports = 1;
    sink.ports = ports;  // a headphone port that is not the active one
    EXPECT_FALSE(Bridge::IsHeadphonePortActive(sink));
}

TEST(BluetoothDevice, ConnectedWithTheAudioSinkProfileIsA2dp) {
    const std::string sink = Bridge::kA2dpSinkUuid;
    const std::string source = "0000110a-0000-1000-8000-00805f9b34fb";
    const std::vector<std::pair<Bridge::BluetoothDevice, bool>> cases = {
        {{true, {sink}, "headphones"}, true},
        {{true, {source, "0000110B-0000-1000-8000-00805F9B34FB"}, "upper case"}, true},
        {{false, {sink}, "not connected"}, false},
        {{true, {source}, "a phone: audio source only"}, false},
        {{true, {}, "no profiles"}, false},
    };
    for (const auto& [device, expected] : cases) EXPECT_EQ(Bridge::IsA2dpConnected(device), expected) << device.Name;
}

TEST(BluetoothValue, OnlyTheA2dpBitIsChanged) {
    EXPECT_EQ(Bridge::WithA2dp(0, true), 4u);
    EXPECT_EQ(Bridge::WithA2dp(3, true), 7u);
    EXPECT_EQ(Bridge::WithA2dp(0xFF, false), 0xFBu);
    EXPECT_EQ(Bridge::WithA2dp(4, false), 0u);
    EXPECT_EQ(Bridge::WithA2dp(0x0B, false), 0x0Bu);
}

}  // namespace
