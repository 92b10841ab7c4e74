# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Helper programs of the registry tests: a writer that a test kills in the middle of its
# writes, and the dormivo-reg tool that the tests run as a child process.
find_package(SQLite3 REQUIRED)
add_executable(test_registry_writer ${CMAKE_CURRENT_SOURCE_DIR}/registry/fixtures/RegistryWriter.cpp)
target_link_libraries(test_registry_writer PRIVATE dormivo-platform dormivo_runtime)
target_link_libraries(test_registry PRIVATE SQLite::SQLite3)
add_dependencies(test_registry test_registry_writer dormivo-reg)
# The version the programs' --version reports.
target_compile_definitions(test_registry PRIVATE DORMIVO_PROJECT_VERSION="${PROJECT_VERSION}")
