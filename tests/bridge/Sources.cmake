# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  AccessoryDecisionTest.cpp
  CallbackHandoffTest.cpp
  ConfigTest.cpp
  IdleHoldTest.cpp
  LoopTest.cpp
  PolicyTest.cpp
  SleepHoldTest.cpp
  TimelineLanesTest.cpp)
