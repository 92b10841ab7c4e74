# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The suite drives the real library, the sample decoder modules, and a small program that
# writes the device registry from another process.
add_executable(dormivo_test_regwrite ${CMAKE_CURRENT_SOURCE_DIR}/dormivo/fixtures/RegWrite.cpp)
target_link_libraries(dormivo_test_regwrite PRIVATE dormivo-platform dormivo_runtime)
add_dependencies(test_dormivo dormivo nembo_mp4_decoder nembo_mp4_decoder_noentry dormivo_test_regwrite)
