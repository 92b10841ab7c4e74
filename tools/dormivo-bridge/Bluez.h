// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The BlueZ source: which devices are connected and offer the audio sink profile (A2DP),
// from BlueZ's object manager.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/dormivo-bridge/Bus.h"

namespace Bridge {

inline constexpr char kA2dpSinkUuid[] = "0000110b-0000-1000-8000-00805f9b34fb";

// What the bridge keeps of one org.bluez.Device1.
struct BluetoothDevice {
    bool Connected = false;
    std::vector<std::string> Uuids;
    std::string Name;
};

// True when the device is connected and offers the audio sink profile (case of the UUID
// does not matter).
bool IsA2dpConnected(const BluetoothDevice& device);

class Bluez {
  public:
    // onChange: whether any A2DP device is connected, each time that changes (and once at start).
    Bluez(sdbus::IConnection& system, std::function<void(bool connected)> onChange);

    void Start();
    bool Present() const { return !owner_.Owner().empty(); }
    bool A2dpConnected() const { return a2dp_; }
    // The devices have been read (or could not be).
    bool Settled() const { return settled_; }
    const std::map<std::string, BluetoothDevice>& Devices() const { return devices_; }

  private:
    void Setup();
    void Forget();
    void Update(const std::string& path, const std::map<std::string, sdbus::Variant>& properties);
    void Report();

    sdbus::IConnection& bus_;
    std::function<void(bool)> onChange_;
    DBus::NameOwner owner_;
    std::map<std::string, BluetoothDevice> devices_;  // by object path
    bool a2dp_ = false;
    bool reported_ = false;
    sdbus::Slot addedMatch_, removedMatch_, propertiesMatch_;
    std::unique_ptr<sdbus::IProxy> objects_;  // the devices' read
    std::uint64_t look_ = 0;                  // answers of an earlier look are dropped
    bool settled_ = false;
};

}  // namespace Bridge
