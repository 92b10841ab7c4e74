// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Source.h"

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Accessories.h"
#include "tools/dormivo-bridge/Bus.h"

namespace Bridge {

// A source is one file that defines its factory, and one line here: X(factory, name,
// on the system bus, the config switch).
#define DORMIVO_BRIDGE_SOURCES(X)                                   \
    X(MakeLogindSource, "logind", true, UseLogind)                  \
    X(MakeScreenSaverSource, "screen saver", false, UseScreenSaver) \
    X(MakeBluezSource, "bluez", true, UseBluez)                     \
    X(MakeSoundServerSource, "sound server", false, UseSound)

#define DORMIVO_BRIDGE_DECLARE(factory, name, system, enabled) std::unique_ptr<Source> factory(const SourceContext&);
DORMIVO_BRIDGE_SOURCES(DORMIVO_BRIDGE_DECLARE)
#undef DORMIVO_BRIDGE_DECLARE

const std::vector<SourceKind>& Sources() {
#define DORMIVO_BRIDGE_KIND(factory, name, system, enabled) SourceKind{name, system, &Config::enabled, &factory},
    static const std::vector<SourceKind> kinds = {DORMIVO_BRIDGE_SOURCES(DORMIVO_BRIDGE_KIND)};
#undef DORMIVO_BRIDGE_KIND
    return kinds;
}

std::function<void(bool)> AccessoryReport(const SourceContext& context, Accessory accessory) {
    if (context.LookOnly) return {};
    return [onAccessory = context.OnAccessory, accessory](bool connected) {
        if (onAccessory) onAccessory(accessory, connected);
        if (accessory == Accessory::Headphones) {
            PublishHeadSet(connected);
        } else {
            PublishA2dp(connected);
        }
    };
}

std::string SourceSwitches(const Config& config) {
    std::string switches;
    for (const SourceKind& kind : Sources()) {
        switches += (switches.empty() ? "" : ", ") + std::string(kind.Name) + ((config.*kind.Enabled) ? " on" : " off");
    }
    return switches;
}

std::unique_ptr<Source> StartSource(const SourceKind& kind, const SourceContext& context) {
    try {
        std::unique_ptr<Source> source = kind.Make(context);
        source->Start();
        return source;
    } catch (const sdbus::Error& e) {
        Host::PrintError("%s: cannot be followed: %s", kind.Name, DBus::Describe(e).c_str());
        return nullptr;
    }
}

}  // namespace Bridge
