# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
add_library(test_order_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/runtime/fixtures/OrderModule.cpp)
target_link_libraries(test_order_module PRIVATE dormivo_runtime dormivo-platform)
add_dependencies(test_runtime test_order_module)

# A wrong argument for a literal format must not compile.
foreach(snippet StringForNumber NumberForString MissingArgument ExtraArgument ForeignType)
  add_test(NAME runtime.format_rejects_${snippet}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include
            -DSNIPPET_${snippet} ${CMAKE_CURRENT_SOURCE_DIR}/runtime/fixtures/BadFormat.cpp)
  set_tests_properties(runtime.format_rejects_${snippet} PROPERTIES WILL_FAIL TRUE)
endforeach()
# The same file with no snippet selected compiles: the failures above are the snippets'.
add_test(NAME runtime.format_accepts_good_arguments
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include
          ${CMAKE_CURRENT_SOURCE_DIR}/runtime/fixtures/BadFormat.cpp)
