// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/ScreenSaver.h"

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

ScreenSaver::ScreenSaver(sdbus::IConnection& session, std::function<void(bool, const std::string&)> onChange)
    : onChange_(std::move(onChange)) {
    for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        auto w = std::make_unique<Watched>();
        Watched* watched = w.get();
        w->Owner = std::make_unique<DBus::NameOwner>(session, name, [this, watched](const std::string& owner) {
            if (!owner.empty() || !watched->Active) return;
            watched->Active = false;
            if (onChange_) onChange_(false, watched->Owner->Name() + " left the bus while active");
        });
        try {
            w->Match =
                session.addMatch(DBus::SignalRule(name, "", name, "ActiveChanged"), [this, watched](sdbus::Message& m) {
                    if (m.getSender() != watched->Owner->Owner()) return;
                    bool active = false;
                    if (!DBus::Read(m, active)) {
                        Host::PrintError("%s: ActiveChanged without a boolean ignored", watched->Owner->Name().c_str());
                        return;
                    }
                    watched->Active = active;
                    if (onChange_) onChange_(active, watched->Owner->Name() + " ActiveChanged");
                });
        } catch (const sdbus::Error& e) {
            Host::PrintError("cannot follow %s: %s", name, DBus::Describe(e).c_str());
        }
        watched_.push_back(std::move(w));
    }
}

std::vector<std::string> ScreenSaver::Present() const {
    std::vector<std::string> names;
    for (const auto& w : watched_) {
        if (!w->Owner->Owner().empty()) names.push_back(w->Owner->Name());
    }
    return names;
}

namespace {

class ScreenSaverSource final : public Source {
  public:
    explicit ScreenSaverSource(const SourceContext& context) : saver_(context.Session, Handler(context)) {}

    void Start() override {}  // followed from the start
    bool Present() const override { return !saver_.Present().empty(); }
    std::vector<std::string> Describe() const override {
        std::string names;
        for (const std::string& n : saver_.Present()) names += (names.empty() ? "" : ", ") + n;
        return {"screen saver: " + (names.empty() ? std::string("none") : names)};
    }

  private:
    static std::function<void(bool, const std::string&)> Handler(const SourceContext& context) {
        if (context.LookOnly || !context.OnSignal) return {};
        return [onSignal = context.OnSignal](bool active, const std::string& why) {
            onSignal(active ? Signal::ScreenSaverOn : Signal::ScreenSaverOff, why, false);
        };
    }

    ScreenSaver saver_;
};

}  // namespace

std::unique_ptr<Source> MakeScreenSaverSource(const SourceContext& context) {
    return std::make_unique<ScreenSaverSource>(context);
}

}  // namespace Bridge
