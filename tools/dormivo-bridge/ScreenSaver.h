// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The screen-saver source on the session bus: ActiveChanged of org.freedesktop.ScreenSaver
// and of org.gnome.ScreenSaver, from the owner of that name.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/dormivo-bridge/Bus.h"

namespace Bridge {

class ScreenSaver {
  public:
    // onChange gets the new state and why ("org.gnome.ScreenSaver ActiveChanged"). A screen
    // saver that leaves the bus while active (it crashed, or was stopped) ends its state: it
    // can no longer say ActiveChanged(false).
    ScreenSaver(sdbus::IConnection& session, std::function<void(bool active, const std::string& why)> onChange);

    // The names whose owner is on the bus now.
    std::vector<std::string> Present() const;

  private:
    struct Watched {
        std::unique_ptr<DBus::NameOwner> Owner;
        sdbus::Slot Match;
        bool Active = false;  // as its owner last said
    };
    std::function<void(bool, const std::string&)> onChange_;
    std::vector<std::unique_ptr<Watched>> watched_;
};

}  // namespace Bridge
