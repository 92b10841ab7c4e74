# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  LogLineTest.cpp
  ModuleEntryTest.cpp
  WideFormatTest.cpp
  WideStringTest.cpp)
