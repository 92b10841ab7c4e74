// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// --status: the sources and players the bridge would find, the session and the accessory
// state, looked at once. Nothing is broadcast, published or inhibited.
#include <memory>
#include <string>
#include <vector>

#include "dormivo/Registry.h"
#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Mpris.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

std::string RegistryNumber(LPCWSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", 0, 0, &key) != ERROR_SUCCESS) return "missing";
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_DWORD) return "missing";
    return Host::Format("0x%08X", value);
}

}  // namespace

int PrintStatus(const Config& config) {
    std::string error;
    auto session = DBus::Connect(false, error);
    if (!session) {
        Host::PrintLine("session bus: missing (%s)", error.c_str());
        return kExitFailed;
    }
    Host::PrintLine("config: %s", config.Source.empty() ? "none (the defaults)" : config.Source.c_str());
    Host::PrintLine("session bus: connected");
    auto system = DBus::Connect(true, error);
    Host::PrintLine("system bus: %s", system ? "connected" : ("missing (" + error + ")").c_str());
    Loop loop;
    loop.AddBus(*session, nullptr);
    if (system) loop.AddBus(*system, nullptr);
    Mpris players(*session, config.PlayerTimeoutMs, config.Proxies);
    players.Start();
    const SourceContext context{*session, system.get(), loop, config, true, {}};
    std::vector<std::unique_ptr<Source>> sources;  // in the list's order; null: not made
    for (const SourceKind& kind : Sources()) {
        std::unique_ptr<Source>& made = sources.emplace_back();
        if (kind.OnSystemBus && !system) continue;
        made = StartSource(kind, context);
    }
    auto settled = [&sources] {
        for (const auto& s : sources) {
            if (s && !s->Settled()) return false;
        }
        return true;
    };
    for (int i = 0; i < 20 && !settled(); ++i) loop.RunFor(50);
    loop.RunFor(100);  // the players' answers

    Host::PrintLine("--");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!sources[i]) {
            Host::PrintLine("%s: missing", Sources()[i].Name);
            continue;
        }
        for (const std::string& line : sources[i]->Describe()) Host::PrintLine("%s", line.c_str());
    }
    for (const auto& [name, p] : players.Players()) {
        Host::PrintLine("player: %s %s", name.c_str(), p.Status.empty() ? "(state unknown)" : p.Status.c_str());
    }
    if (players.Players().empty()) Host::PrintLine("player: none");
    Host::PrintLine("registry: HeadSet %s, Bluetooth %s", RegistryNumber(u"HeadSet").c_str(),
                    RegistryNumber(u"Bluetooth").c_str());
    return kExitOk;
}

}  // namespace Bridge
