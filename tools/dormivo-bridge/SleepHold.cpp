// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/SleepHold.h"

namespace Bridge {

bool SleepHold::Begin(std::uint64_t nowMs) {
    if (holding_) return false;
    holding_ = true;
    start_ = nowMs;
    until_ = broadcast_;
    sealed_ = false;
    return true;
}

std::optional<std::uint64_t> SleepHold::End(std::uint64_t nowMs) {
    if (!holding_) return std::nullopt;
    holding_ = false;
    return nowMs - start_;
}

}  // namespace Bridge
