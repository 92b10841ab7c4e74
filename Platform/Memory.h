// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Allocations that report failure with null instead of throwing. Tests can make them fail
// (fault name "AllocNothrow").
#pragma once

#include <cstddef>

void* PlatformAllocNothrow(std::size_t cb) noexcept;
void PlatformFree(void* p) noexcept;
