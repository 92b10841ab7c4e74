// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
/* A shared library with nothing in it: the floor of loading one with dlopen. */
int bench_empty_library_marker = 0;
