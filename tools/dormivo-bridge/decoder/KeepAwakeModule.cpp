// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The bridge's decoder module. The library links "nembo_mp4_decoder.dll" from the device
// root and calls its KeepUnattendedModeMoreTime once per cycle, right after it has decided
// that playback goes on unattended. The bridge places this module there under that name,
// links it first itself (so both links share this one copy) and registers a handler: the
// keep-alive call is passed on to it, on the library's monitor thread. Without a handler
// (another host linked the module) the call does nothing.
#include <atomic>

namespace {

using Handler = void (*)(void* context);

// The context is stored before the handler and read after it: a handler seen is one whose
// context is there.
std::atomic<void*> g_context{nullptr};
std::atomic<Handler> g_handler{nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) void KeepUnattendedModeMoreTime() {
    const Handler handler = g_handler.load(std::memory_order_acquire);
    if (handler != nullptr) handler(g_context.load(std::memory_order_relaxed));
}

// handler null: none. The bridge clears it only after the library has stopped, so no call
// can be running then.
extern "C" __attribute__((visibility("default"))) void DormivoBridgeSetKeepAliveHandler(Handler handler,
                                                                                        void* context) {
    g_handler.store(nullptr, std::memory_order_release);
    g_context.store(context, std::memory_order_relaxed);
    g_handler.store(handler, std::memory_order_release);
}
