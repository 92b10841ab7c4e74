# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  DebugTest.cpp
  DeviceRootTest.cpp
  ErrnoMapTest.cpp
  ErrorTextTest.cpp
  FaultPointsTest.cpp
  FilesTest.cpp
  HandlesTest.cpp
  JournalTest.cpp
  LoaderTest.cpp
  MemoryTest.cpp
  MsgQueueTest.cpp
  OwnershipTest.cpp
  PowerTest.cpp
  ThreadTest.cpp
  VersionTest.cpp
  WindowTest.cpp)
