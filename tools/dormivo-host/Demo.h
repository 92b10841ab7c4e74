// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// --demo, the main job: two sleep cycles played through the power manager, one with nothing
// connected (the player is paused) and one with a headset connected through the registry
// (it is not), told as a timeline of what the host saw and why.
#pragma once

#include "tools/dormivo-host/Options.h"

namespace Host {

// 0 when every step happened as the system promises, 1 otherwise.
int RunDemo(const Options& options);

// The exe title the logger gives a program file name: the name without its extension, and
// when longer than 8 characters its first six and two hex digits of its code-unit sum.
std::string ExeTitle(const std::string& fileName);

}  // namespace Host
