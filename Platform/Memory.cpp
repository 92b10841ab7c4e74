// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Allocations that report failure with null instead of throwing.
#include "Platform/Memory.h"

#include <cstdlib>

#include "Platform/FaultPoints.h"
#include "dormivo/Kernel.h"

void* PlatformAllocNothrow(std::size_t cb) noexcept {
    // No forced end may land in a noexcept function: it would end the process. The fault
    // table is fixed in size: looking a call up in it allocates nothing.
    Platform::EntryGuard guard(Platform::FaultPoint::AllocNothrow, Platform::EntryGuard::Cancel::KeepPending);
    if (guard.Faulted()) return nullptr;
    void* p = std::malloc(cb == 0 ? 1 : cb);  // a zero-size request still gets its own block
    if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

void PlatformFree(void* p) noexcept { std::free(p); }
