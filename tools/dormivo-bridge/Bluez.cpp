// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Bluez.h"

#include <strings.h>

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Accessories.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

constexpr char kBluez[] = "org.bluez";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr std::uint64_t kCallTimeoutUs = 2000000;

using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;

}  // namespace

bool IsA2dpConnected(const BluetoothDevice& device) {
    if (!device.Connected) return false;
    for (const std::string& uuid : device.Uuids) {
        if (::strcasecmp(uuid.c_str(), kA2dpSinkUuid) == 0) return true;
    }
    return false;
}

Bluez::Bluez(sdbus::IConnection& system, std::function<void(bool)> onChange)
    : bus_(system), onChange_(std::move(onChange)), owner_(system, kBluez, [this](const std::string& owner) {
          if (owner.empty()) {
              Host::PrintLine("bluez left the system bus");
              Forget();
          } else {
              Host::PrintLine("bluez appeared on the system bus");
              Setup();
          }
      }) {}

void Bluez::Start() {
    if (!Present()) {
        Host::PrintLine("bluez: not on the system bus; no Bluetooth audio is followed until it comes");
        Report();
        return;
    }
    Setup();
}

void Bluez::Forget() {
    objects_.reset();
    ++look_;
    settled_ = false;
    addedMatch_.reset();
    removedMatch_.reset();
    propertiesMatch_.reset();
    devices_.clear();
    Report();
}

void Bluez::Setup() {
    Forget();
    try {
        addedMatch_ = bus_.addMatch(
            DBus::SignalRule(kBluez, "/", DBus::kObjectManager, "InterfacesAdded"), [this](sdbus::Message& m) {
                if (m.getSender() != owner_.Owner()) return;
                sdbus::ObjectPath path;
                Interfaces interfaces;
                if (!DBus::Read(m, path, interfaces)) {
                    Host::PrintError("bluez: InterfacesAdded of an unexpected signature ignored");
                    return;
                }
                const auto it = interfaces.find(kDevice);
                if (it == interfaces.end()) return;
                devices_[path] = BluetoothDevice{};
                Update(path, it->second);
            });
        removedMatch_ = bus_.addMatch(
            DBus::SignalRule(kBluez, "/", DBus::kObjectManager, "InterfacesRemoved"), [this](sdbus::Message& m) {
                if (m.getSender() != owner_.Owner()) return;
                sdbus::ObjectPath path;
                std::vector<std::string> interfaces;
                if (!DBus::Read(m, path, interfaces)) {
                    Host::PrintError("bluez: InterfacesRemoved of an unexpected signature ignored");
                    return;
                }
                for (const std::string& i : interfaces) {
                    if (i == kDevice && devices_.erase(path) != 0) Report();
                }
            });
        propertiesMatch_ =
            bus_.addMatch(DBus::SignalRule(kBluez, "/org/bluez", DBus::kProperties, "PropertiesChanged", kDevice, true),
                          [this](sdbus::Message& m) {
                              if (m.getSender() != owner_.Owner()) return;
                              std::string interface;
                              std::map<std::string, sdbus::Variant> changed;
                              if (!DBus::Read(m, interface, changed)) {
                                  Host::PrintError("bluez: PropertiesChanged of an unexpected signature ignored");
                                  return;
                              }
                              const std::string path = m.getPath();
                              if (devices_.find(path) == devices_.end()) return;
                              Update(path, changed);
                          });
        // Answered later: a BlueZ that does not answer holds nothing up.
        objects_ = sdbus::createProxy(bus_, kBluez, "/");
        auto call = objects_->createMethodCall(DBus::kObjectManager, "GetManagedObjects");
        const std::uint64_t look = ++look_;
        objects_->callMethod(
            call,
            [this, look](sdbus::MethodReply& reply, const sdbus::Error* error) {
                if (look != look_) return;
                settled_ = true;
                if (error != nullptr) {
                    Host::PrintError("bluez: cannot read the devices: %s", DBus::Describe(*error).c_str());
                    return;
                }
                std::map<sdbus::ObjectPath, Interfaces> objects;
                if (!DBus::Read(reply, objects)) {
                    Host::PrintError("bluez: GetManagedObjects answered with an unexpected signature");
                }
                for (const auto& [path, interfaces] : objects) {
                    const auto it = interfaces.find(kDevice);
                    if (it == interfaces.end()) continue;
                    devices_[path] = BluetoothDevice{};
                    BluetoothDevice& d = devices_[path];
                    DBus::Property(it->second, "Connected", d.Connected);
                    DBus::Property(it->second, "UUIDs", d.Uuids);
                    DBus::Property(it->second, "Alias", d.Name);
                }
                Host::PrintLine("bluez: %zu device%s", devices_.size(), devices_.size() == 1 ? "" : "s");
                Report();
            },
            kCallTimeoutUs);
    } catch (const sdbus::Error& e) {
        settled_ = true;
        Host::PrintError("bluez: cannot follow the devices: %s", DBus::Describe(e).c_str());
        Report();
    }
}

void Bluez::Update(const std::string& path, const std::map<std::string, sdbus::Variant>& properties) {
    BluetoothDevice& d = devices_[path];
    DBus::Property(properties, "Connected", d.Connected);
    DBus::Property(properties, "UUIDs", d.Uuids);
    DBus::Property(properties, "Alias", d.Name);
    Report();
}

void Bluez::Report() {
    bool any = false;
    for (const auto& entry : devices_) any = any || IsA2dpConnected(entry.second);
    if (reported_ && any == a2dp_) return;
    reported_ = true;
    a2dp_ = any;
    if (onChange_) onChange_(a2dp_);
}

namespace {

class BluezSource final : public Source {
  public:
    explicit BluezSource(const SourceContext& context)
        : bluez_(
              *context.System,
              context.LookOnly ? std::function<void(bool)>() : [](bool connected) { PublishA2dp(connected); }) {}

    void Start() override { bluez_.Start(); }
    bool Present() const override { return bluez_.Present(); }
    bool Settled() const override { return !bluez_.Present() || bluez_.Settled(); }
    std::vector<std::string> Describe() const override {
        if (!bluez_.Present()) return {"bluez: missing"};
        const std::size_t devices = bluez_.Devices().size();
        return {Host::Format("bluez: present; %zu device%s; A2DP %s", devices, devices == 1 ? "" : "s",
                             bluez_.A2dpConnected() ? "connected" : "not connected")};
    }

  private:
    Bluez bluez_;
};

}  // namespace

std::unique_ptr<Source> MakeBluezSource(const SourceContext& context) { return std::make_unique<BluezSource>(context); }

}  // namespace Bridge
