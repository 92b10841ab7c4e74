// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Instance.h"

#include "tools/dormivo-bridge/Bus.h"

namespace Bridge {

namespace {

constexpr std::uint64_t kBusCallTimeoutUs = 1000000;

}  // namespace

std::string RunningBridge(sdbus::IConnection& session) {
    const std::string owner = DBus::GetNameOwner(session, kBridgeName);
    if (owner.empty()) return {};
    try {
        auto proxy = sdbus::createProxy(session, DBus::kBusName, DBus::kBusPath);
        auto call = proxy->createMethodCall(DBus::kBusName, "GetConnectionUnixProcessID");
        call << owner;
        auto reply = proxy->callMethod(call, kBusCallTimeoutUs);
        std::uint32_t pid = 0;
        if (DBus::Read(reply, pid)) return "pid " + std::to_string(pid) + ", " + owner;
    } catch (const sdbus::Error&) {}
    return owner;
}

bool ClaimBridgeName(sdbus::IConnection& session, std::string& error) {
    try {
        session.requestName(kBridgeName);
        return true;
    } catch (const sdbus::Error& e) {
        const std::string running = RunningBridge(session);
        error = running.empty() ? "cannot own " + std::string(kBridgeName) + " on the session bus: " + DBus::Describe(e)
                                : "another dormivo-bridge runs on this session (" + running + ", owner of " +
                                      kBridgeName + "): one bridge per session";
        return false;
    }
}

std::unique_ptr<sdbus::IObject> ExportReport(sdbus::IConnection& session,
                                             std::function<std::vector<std::string>()> report) {
    auto object = sdbus::createObject(session, kBridgePath);
    object->registerMethod("Report").onInterface(kBridgeInterface).implementedAs([report] { return report(); });
    object->finishRegistration();
    return object;
}

std::optional<std::vector<std::string>> AskRunningBridge(sdbus::IConnection& session, std::string& error) {
    try {
        auto proxy = sdbus::createProxy(session, kBridgeName, kBridgePath);
        auto call = proxy->createMethodCall(kBridgeInterface, "Report");
        auto reply = proxy->callMethod(call, kReportTimeoutUs);
        std::vector<std::string> lines;
        if (!DBus::Read(reply, lines)) {
            error = "its report has an unexpected signature";
            return std::nullopt;
        }
        return lines;
    } catch (const sdbus::Error& e) {
        error = DBus::TimedOut(e) ? "its report timed out after 2 s" : DBus::Describe(e);
        return std::nullopt;
    }
}

}  // namespace Bridge
