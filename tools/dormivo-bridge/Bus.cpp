// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/Bus.h"

#include "tools/common/ToolSupport.h"

namespace Bridge::DBus {

std::unique_ptr<sdbus::IConnection> Connect(bool system, std::string& error) {
    try {
        return system ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        error = Describe(e);
        return nullptr;
    }
}

std::string SignalRule(const std::string& sender, const std::string& path, const std::string& interface,
                       const std::string& member, const std::string& arg0, bool pathNamespace) {
    std::string rule = "type='signal'";
    auto add = [&rule](const char* key, const std::string& value) {
        if (!value.empty()) rule += std::string(",") + key + "='" + value + "'";
    };
    add("sender", sender);
    add(pathNamespace ? "path_namespace" : "path", path);
    add("interface", interface);
    add("member", member);
    add("arg0", arg0);
    return rule;
}

std::string GetNameOwner(sdbus::IConnection& bus, const std::string& name) {
    try {
        auto proxy = sdbus::createProxy(bus, kBusName, kBusPath);
        auto call = proxy->createMethodCall(kBusName, "GetNameOwner");
        call << name;
        auto reply = proxy->callMethod(call, 1000000);
        std::string owner;
        return Read(reply, owner) ? owner : std::string();
    } catch (const sdbus::Error&) {
        return {};  // no owner: org.freedesktop.DBus.Error.NameHasNoOwner
    }
}

NameOwner::NameOwner(sdbus::IConnection& bus, std::string name, std::function<void(const std::string&)> onChange)
    : name_(std::move(name)), onChange_(std::move(onChange)) {
    match_ =
        bus.addMatch(SignalRule(kBusName, kBusPath, kBusName, "NameOwnerChanged", name_), [this](sdbus::Message& m) {
            std::string changed, oldOwner, newOwner;
            if (!Read(m, changed, oldOwner, newOwner) || changed != name_) return;
            if (m.getSender() != kBusName) return;
            if (newOwner == owner_) return;
            owner_ = newOwner;
            if (onChange_) onChange_(owner_);
        });
    owner_ = GetNameOwner(bus, name_);
}

std::string Describe(const sdbus::Error& error) {
    // A peer's text may run over many lines (a service's traceback): its last line says what
    // went wrong, and the bridge's output stays one line per event.
    std::string message = error.getMessage();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (const std::size_t eol = message.rfind('\n'); eol != std::string::npos) message = message.substr(eol + 1);
    return PeerText(error.getName(), 80) + ": " + PeerText(message);
}

bool TimedOut(const sdbus::Error& error) {
    return error.getName() == "org.freedesktop.DBus.Error.NoReply" ||
           error.getName() == "org.freedesktop.DBus.Error.Timeout";
}

std::string PeerText(std::string_view text, std::size_t maxChars) { return ToolSupport::Shown(text, maxChars); }

}  // namespace Bridge::DBus
