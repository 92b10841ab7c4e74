# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  InterfaceTest.cpp
  LibraryTest.cpp
  OutputTest.cpp
  SettingsTest.cpp
  StartupTest.cpp)
