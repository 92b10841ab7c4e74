# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The end-to-end tests run the real programs and modules from bin/.
foreach(target dormivo-host dormivo-power dormivo-reg dormivo-log dormivo nembo_mp4_decoder nembo_mp4_decoder_noentry)
  if(TARGET ${target})
    add_dependencies(test_tools ${target})
  endif()
endforeach()
# The version the programs' --version reports.
target_compile_definitions(test_tools PRIVATE DORMIVO_PROJECT_VERSION="${PROJECT_VERSION}")
# The programs' shared edge code, tested on its own as well.
target_link_libraries(test_tools PRIVATE dormivo-tool-support)

# dormivo-log's reader, fed in pieces by its own test.
target_sources(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/dormivo-log/Reader.cpp)
