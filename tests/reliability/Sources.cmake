# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  BurstTest.cpp
  CyclesTest.cpp
  FaultWalkTest.cpp
  HostKillTest.cpp)
