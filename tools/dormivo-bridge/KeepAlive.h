// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The link to the bridge's own decoder module: placed in the device root's \Windows as
// nembo_mp4_decoder.dll, where the library links it, and linked here first with a handler
// for its keep-alive call (see decoder/KeepAwakeModule.cpp).
#pragma once

#include <functional>
#include <string>

#include "dormivo/Types.h"

namespace Bridge {

inline constexpr char kKeepAliveModuleFile[] = "dormivo-bridge-decoder.dll";

class KeepAlive {
  public:
    KeepAlive() = default;
    ~KeepAlive() { Unlink(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    // Copies the module file (beside the program, else in the installed modules folder) into
    // the device root and links it; onKeep runs on the library's monitor thread at each
    // keep-alive call. Call before the library starts. False with error set when it cannot.
    bool Link(std::function<void()> onKeep, std::string& error);
    // Call after the library has stopped.
    void Unlink();

  private:
    static void OnKeep(void* self);

    HMODULE module_ = nullptr;
    void (*setHandler_)(void (*)(void*), void*) = nullptr;
    std::function<void()> onKeep_;
};

}  // namespace Bridge
