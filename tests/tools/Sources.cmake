# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The test sources of this area (every *.cpp here must be listed).
set(DORMIVO_TEST_SOURCES
  CommandLineTest.cpp
  CommandsTest.cpp
  DemoTest.cpp
  HostTest.cpp
  LogReaderTest.cpp
  LogToolTest.cpp
  MonitorQueueTest.cpp
  StreamsTest.cpp
  TimelineTest.cpp
  ToolFixture.cpp
  ToolSupportTest.cpp)
