// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/SoundServer.h"

#include <pulse/error.h>
#include <pulse/subscribe.h>
#include <strings.h>

#include <cstring>

#include "tools/common/Output.h"
#include "tools/dormivo-bridge/Accessories.h"
#include "tools/dormivo-bridge/Source.h"

namespace Bridge {

namespace {

bool NameSays(const char* name, const char* word) { return name != nullptr && ::strcasestr(name, word) != nullptr; }

}  // namespace

bool IsHeadphonePortActive(const pa_sink_info& sink) {
    const pa_sink_port_info* port = sink.active_port;
    if (port == nullptr || port->available == PA_PORT_AVAILABLE_NO) return false;
    if (port->type == PA_DEVICE_PORT_TYPE_HEADPHONES || port->type == PA_DEVICE_PORT_TYPE_HEADSET) return true;
    // Servers before port types, and ports the server could not classify: the name says it.
    if (port->type != PA_DEVICE_PORT_TYPE_UNKNOWN) return false;
    return NameSays(port->name, "headphone") || NameSays(port->name, "headset");
}

SoundServer::SoundServer(pa_mainloop_api* api, std::function<void(bool)> onChange)
    : api_(api), onChange_(std::move(onChange)) {}

SoundServer::~SoundServer() {
    if (drop_ != nullptr) api_->defer_free(drop_);
    DropContext();
}

void SoundServer::DropContext() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void SoundServer::OnDrop(pa_mainloop_api* api, pa_defer_event* e, void* self) {
    auto* s = static_cast<SoundServer*>(self);
    api->defer_free(e);
    s->drop_ = nullptr;
    s->DropContext();
    if (s->reconnect_) s->Connect();
}

void SoundServer::Start() { Connect(); }

void SoundServer::Connect() {
    context_ = pa_context_new(api_, "dormivo-bridge");
    if (context_ == nullptr) {
        Host::PrintError("sound server: cannot make a client context");
        settled_ = true;
        return;
    }
    pa_context_set_state_callback(context_, &SoundServer::OnState, this);
    // No autospawn: the bridge never starts a sound server of its own. No fail: when none is
    // there, the context waits for one to come.
    const auto flags = static_cast<pa_context_flags_t>(PA_CONTEXT_NOAUTOSPAWN | PA_CONTEXT_NOFAIL);
    if (pa_context_connect(context_, nullptr, flags, nullptr) < 0 && !settled_) {
        // Failures the state callback has not told already.
        Host::PrintLine("sound server: cannot connect (%s); the headset is not followed",
                        pa_strerror(pa_context_errno(context_)));
        settled_ = true;
    }
}

void SoundServer::OnState(pa_context* c, void* self) {
    auto* s = static_cast<SoundServer*>(self);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            s->ready_ = true;
            Host::PrintLine("sound server: connected");
            pa_context_set_subscribe_callback(c, &SoundServer::OnEvent, self);
            if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            s->ListSinks();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const bool wasReady = s->ready_;
            Host::PrintLine("sound server: %s (%s)", wasReady ? "gone" : "not available",
                            pa_strerror(pa_context_errno(c)));
            s->ready_ = false;
            s->settled_ = true;
            s->sinks_.clear();
            s->Report();
            // The context is dropped after this callback, never inside it. A server that went
            // away may come back: wait for it again. One that never came is not asked again in
            // a loop.
            s->reconnect_ = wasReady;
            if (s->drop_ == nullptr) s->drop_ = s->api_->defer_new(s->api_, &SoundServer::OnDrop, self);
            break;
        }
        default: break;
    }
}

void SoundServer::OnEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<SoundServer*>(self)->ListSinks();
}

void SoundServer::ListSinks() {
    if (listingPending_) {
        relist_ = true;  // a change during the listing: list again after it
        return;
    }
    pa_operation* op = pa_context_get_sink_info_list(context_, &SoundServer::OnSink, this);
    if (op == nullptr) return;
    pa_operation_unref(op);
    listingPending_ = true;
    listing_.clear();
}

void SoundServer::OnSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* s = static_cast<SoundServer*>(self);
    if (eol == 0 && info != nullptr) {
        s->listing_[info->index] = IsHeadphonePortActive(*info);
        return;
    }
    s->listingPending_ = false;
    s->sinks_.swap(s->listing_);
    s->settled_ = true;
    s->Report();
    if (s->relist_) {
        s->relist_ = false;
        s->ListSinks();
    }
}

void SoundServer::Report() {
    bool any = false;
    for (const auto& entry : sinks_) any = any || entry.second;
    if (reported_ && any == headphones_) return;
    reported_ = true;
    headphones_ = any;
    if (onChange_) onChange_(headphones_);
}

namespace {

class SoundServerSource final : public Source {
  public:
    explicit SoundServerSource(const SourceContext& context)
        : sound_(
              context.Events.SoundApi(),
              context.LookOnly ? std::function<void(bool)>() : [](bool headphones) { PublishHeadSet(headphones); }) {}

    void Start() override { sound_.Start(); }
    bool Present() const override { return sound_.Ready(); }
    bool Settled() const override { return sound_.Settled(); }
    std::vector<std::string> Describe() const override {
        if (!sound_.Ready()) return {"sound server: missing"};
        return {Host::Format("sound server: connected; %zu sink%s; headphones %s", sound_.Sinks(),
                             sound_.Sinks() == 1 ? "" : "s", sound_.Headphones() ? "active" : "not active")};
    }

  private:
    SoundServer sound_;
};

}  // namespace

std::unique_ptr<Source> MakeSoundServerSource(const SourceContext& context) {
    return std::make_unique<SoundServerSource>(context);
}

}  // namespace Bridge
