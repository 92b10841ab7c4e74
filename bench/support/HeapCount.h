// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Heap allocations of the whole program, counted where they happen: at malloc, calloc,
// realloc and the aligned allocators, so that C code (SQLite, the C library) counts as well
// as operator new. The bench program replaces the C library's allocator entry points by its
// own, which count and pass the call on.
#pragma once

namespace HeapCount {

// Allocations made so far, by every thread.
long long Total();

// While alive, allocations of the calling thread are not counted: a benchmark's own
// bookkeeping outside the measured work.
class Uncounted {
  public:
    Uncounted();
    ~Uncounted();
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;
};

}  // namespace HeapCount
