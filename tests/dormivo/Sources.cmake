# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  AccessoryTest.cpp
  DecoderLinkTest.cpp
  LifecycleTest.cpp
  ManagerTest.cpp
  MonitorThreadTest.cpp)
