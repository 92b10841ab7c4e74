# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Fixtures of the platform suite (included by dormivo_test_suite, so paths are relative to
# tests/): a module with one entry, and a program with and one without a version record.
add_library(test_io_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures/IoFixtureModule.cpp)

foreach(kind versioned unversioned)
  add_executable(test_io_${kind} ${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures/IoVersionProbe.cpp)
  target_link_libraries(test_io_${kind} PRIVATE dormivo-platform)
endforeach()
target_compile_definitions(test_io_versioned PRIVATE IO_PROBE_WITH_RECORD)

add_dependencies(test_platform test_io_module test_io_versioned test_io_unversioned)
