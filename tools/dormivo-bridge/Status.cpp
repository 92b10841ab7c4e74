// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// --status: a report, and only that. When a bridge runs on the session, its own report is
// asked for over the bus; otherwise the sources and players a bridge would find now are looked
// at once (nothing is broadcast, published or inhibited), within a bounded time whatever a
// peer does.
#include <memory>
#include <string>
#include <vector>

#include "Runtime/RegistryRead.h"
#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Bridge.h"
#include "tools/dormivo-bridge/Bus.h"
#include "tools/dormivo-bridge/Instance.h"
#include "tools/dormivo-bridge/Loop.h"
#include "tools/dormivo-bridge/Mpris.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// The look of --status ends by then, settled or not: the whole report stays within 3 s.
constexpr std::uint64_t kLookMs = 2500;

std::string RegistryNumber(LPCWSTR name) {
    DWORD value = 0, type = 0, size = 0;
    const LONG r =
        Runtime::QueryRegistryDword(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", name, &value, &type, &size);
    if (r != ERROR_SUCCESS || type != REG_DWORD) return "missing";
    return Host::Format("0x%08X", value);
}

void Print(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Host::PrintLine("%s", line.c_str());
}

}  // namespace

std::vector<std::string> ReportLines(const Config& config, bool systemBus, const std::vector<ReportedSource>& made,
                                     const Mpris& players) {
    std::vector<std::string> lines;
    lines.push_back("config: " + (config.Source.empty() ? std::string("none (the defaults)") : config.Source));
    lines.push_back("sources: " + SourceSwitches(config));
    lines.push_back("session bus: connected");
    lines.push_back(std::string("system bus: ") + (systemBus ? "connected" : "missing"));
    for (const SourceKind& kind : Sources()) {
        if (!(config.*kind.Enabled)) {
            lines.push_back(std::string(kind.Name) + ": not followed (off in [sources])");
            continue;
        }
        const Source* source = nullptr;
        for (const ReportedSource& r : made) {
            if (r.Kind == &kind) source = r.Made;
        }
        if (source == nullptr) {
            lines.push_back(std::string(kind.Name) + ": missing");
            continue;
        }
        for (const std::string& line : source->Describe()) lines.push_back(line);
    }
    for (const auto& [name, p] : players.Players()) {
        lines.push_back("player: " + name + " " + (p.Status.empty() ? "(state unknown)" : DBus::PeerText(p.Status)));
    }
    if (players.Players().empty()) lines.push_back("player: none");
    lines.push_back("registry: HeadSet " + RegistryNumber(u"HeadSet") + ", Bluetooth " + RegistryNumber(u"Bluetooth"));
    return lines;
}

int PrintStatus(const Config& config) {
    std::string error;
    auto session = DBus::Connect(false, error);
    if (!session) {
        Host::PrintLine("session bus: missing (%s)", error.c_str());
        return kExitFailed;
    }
    if (const std::string running = RunningBridge(*session); !running.empty()) {
        const auto report = AskRunningBridge(*session, error);
        if (!report) {
            Host::PrintLine("bridge: running (%s), but %s", running.c_str(), error.c_str());
            return kExitFailed;
        }
        Host::PrintLine("bridge: running (%s); what it sees:", running.c_str());
        for (const std::string& line : *report) Host::PrintLine("%s", DBus::PeerText(line, 400).c_str());
        return kExitOk;
    }

    // The look's own progress lines stay out of the report.
    Host::ShowLines(false);
    const std::uint64_t end = NowMs() + kLookMs;
    auto system = DBus::Connect(true, error);
    Loop loop;
    loop.AddBus(*session, nullptr);
    if (system) loop.AddBus(*system, nullptr);
    const SourceContext context{*session, system.get(), loop, config, true, {}, {}, {}};
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<ReportedSource> made;
    for (const SourceKind& kind : Sources()) {
        if (!(config.*kind.Enabled) || (kind.OnSystemBus && !system)) continue;
        std::unique_ptr<Source> source = StartSource(kind, context);
        if (!source) continue;
        made.push_back({&kind, source.get()});
        sources.push_back(std::move(source));
    }
    // The players last: their answers are not held up by a source's peer.
    Mpris players(*session, config.PlayerTimeoutMs, config.Proxies);
    players.Start();
    auto settled = [&sources] {
        for (const auto& s : sources) {
            if (!s->Settled()) return false;
        }
        return true;
    };
    while (!settled() && NowMs() + 50 < end) loop.RunFor(50);
    const std::uint64_t now = NowMs();
    loop.RunFor(static_cast<std::uint32_t>(std::min<std::uint64_t>(100, end > now ? end - now : 0)));  // the players
    Host::ShowLines(true);

    std::vector<std::string> lines = {"bridge: none running; what a bridge would find now:"};
    for (std::string& line : ReportLines(config, static_cast<bool>(system), made, players)) {
        lines.push_back(std::move(line));
    }
    Print(lines);
    return kExitOk;
}

}  // namespace Bridge
