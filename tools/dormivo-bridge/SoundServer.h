// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The sound-server source (PulseAudio, or PipeWire through its PulseAudio server): whether
// the active port of any sink is a headphone or headset port that is available.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>

#include <functional>
#include <map>
#include <string>

namespace Bridge {

// The decision for one sink, over the port information the sound server hands out.
bool IsHeadphonePortActive(const pa_sink_info& sink);

class SoundServer {
  public:
    // onChange: whether headphones are active, each time that changes (and once when first known).
    SoundServer(pa_mainloop_api* api, std::function<void(bool headphones)> onChange);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Connects without starting a server; when none is there it waits for one.
    void Start();
    bool Ready() const { return ready_; }
    bool Settled() const { return settled_; }  // connected and listed, or found absent
    bool Headphones() const { return headphones_; }
    std::size_t Sinks() const { return sinks_.size(); }

  private:
    static void OnState(pa_context* c, void* self);
    static void OnEvent(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self);
    static void OnSink(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void OnDrop(pa_mainloop_api* api, pa_defer_event* e, void* self);
    void Connect();
    void DropContext();
    void ListSinks();
    void Report();

    pa_mainloop_api* api_;
    std::function<void(bool)> onChange_;
    pa_context* context_ = nullptr;
    pa_defer_event* drop_ = nullptr;  // the failed context goes after its own callback
    bool reconnect_ = false;
    std::map<std::uint32_t, bool> sinks_;  // by index: headphones active
    std::map<std::uint32_t, bool> listing_;
    bool listingPending_ = false;
    bool relist_ = false;
    bool ready_ = false;
    bool settled_ = false;
    bool headphones_ = false;
    bool reported_ = false;
};

}  // namespace Bridge
