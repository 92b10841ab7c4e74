// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the D-Bus adapters share: connecting, reading a message's arguments without trusting
// their types, match rules, and following the owner of a well-known name.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Bridge::DBus {

inline constexpr char kBusName[] = "org.freedesktop.DBus";
inline constexpr char kBusPath[] = "/org/freedesktop/DBus";
inline constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
inline constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";

// The system or the session bus (DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS when
// set); null with error set when it cannot be had.
std::unique_ptr<sdbus::IConnection> Connect(bool system, std::string& error);

// Reads the message's arguments in order. False when one is missing or of another type: a
// peer's message is never trusted to have the signature it should.
template <class... T>
bool Read(sdbus::Message& message, T&... out) {
    try {
        (message >> ... >> out);
    } catch (const sdbus::Error&) {
        return false;
    }
    return static_cast<bool>(message);
}

// A property out of a PropertiesChanged or GetAll dictionary, when it is there with that type.
template <class T>
bool Property(const std::map<std::string, sdbus::Variant>& properties, const char* name, T& out) {
    const auto it = properties.find(name);
    if (it == properties.end() || !it->second.containsValueOfType<T>()) return false;
    out = it->second.get<T>();
    return true;
}

// type='signal' with the given fields (empty ones left out).
std::string SignalRule(const std::string& sender, const std::string& path, const std::string& interface,
                       const std::string& member, const std::string& arg0 = {}, bool pathNamespace = false);

// Follows which unique name owns a well-known name. onChange runs with the new owner (empty
// when it left) at each change after the first look.
class NameOwner {
  public:
    NameOwner(sdbus::IConnection& bus, std::string name, std::function<void(const std::string&)> onChange);
    const std::string& Owner() const { return owner_; }
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
    std::string owner_;
    std::function<void(const std::string&)> onChange_;
    sdbus::Slot match_;
};

// The owner of name now, or empty.
std::string GetNameOwner(sdbus::IConnection& bus, const std::string& name);

// The call's time-out passed without an answer.
bool TimedOut(const sdbus::Error& error);

// One line for an error reply: "name: message", as PeerText shows them.
std::string Describe(const sdbus::Error& error);

// Text a peer sent (an error's message, a player's status) as a line of output or of the
// journal shows it: control characters escaped, cut after maxChars characters with "...".
inline constexpr std::size_t kPeerTextChars = 200;
std::string PeerText(std::string_view text, std::size_t maxChars = kPeerTextChars);

}  // namespace Bridge::DBus
