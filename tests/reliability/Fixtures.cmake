# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The suite drives the real library and the sample decoder modules in this process, and the
# real host in child processes; a small launcher leaves a dead host's queue under its own
# process id before it becomes the host.
find_package(SQLite3 REQUIRED)
target_sources(test_reliability PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/ToolFixture.cpp)
target_link_libraries(test_reliability PRIVATE SQLite::SQLite3)
add_executable(dormivo_test_stalehost ${CMAKE_CURRENT_SOURCE_DIR}/reliability/fixtures/StaleQueueHost.cpp)
target_link_libraries(dormivo_test_stalehost PRIVATE dormivo-platform dormivo_runtime)
add_dependencies(test_reliability dormivo nembo_mp4_decoder nembo_mp4_decoder_noentry dormivo-host
                 dormivo_test_stalehost)
