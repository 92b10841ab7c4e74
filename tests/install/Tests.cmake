# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Tests of what gets installed: each library's SONAME and export list, the SDK used from an
# out-of-tree host (CMake and pkg-config), the Debian packages, the man pages. They run the
# real install, cpack, compilers and programs; each works in a scratch folder of its own.

set(DORMIVO_INSTALL_TESTS ${PROJECT_SOURCE_DIR}/tests/install)
set(DORMIVO_SCRATCH_BASE ${CMAKE_BINARY_DIR}/test-roots/install)
# The command a cross build's programs run under (empty in a native build).
string(JOIN " " DORMIVO_EMULATOR_WORDS ${CMAKE_CROSSCOMPILING_EMULATOR})

# A consumer built against an instrumented library must be instrumented the same way.
set(DORMIVO_CONSUMER_FLAGS "")
if(DORMIVO_SANITIZE STREQUAL "address")
  set(DORMIVO_CONSUMER_FLAGS "-fsanitize=address,undefined")
elseif(DORMIVO_SANITIZE STREQUAL "thread")
  set(DORMIVO_CONSUMER_FLAGS "-fsanitize=thread")
endif()

foreach(library dormivo dormivo-platform)
  if(TARGET ${library})
    add_test(NAME Install.ExportList.${library}
      COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${library}> -DSONAME=lib${library}.so.${DORMIVO_SOVERSION}
              -DEXPECTED=${DORMIVO_INSTALL_TESTS}/exports/lib${library}.txt -DREADELF=${CMAKE_READELF} -DNM=${CMAKE_NM}
              -P ${DORMIVO_INSTALL_TESTS}/ExportList.cmake)
  endif()
endforeach()

if(TARGET dormivo AND TARGET dormivo-host)
  add_test(NAME Install.ConsumerBuildsAndRunsACycle
    COMMAND bash ${DORMIVO_INSTALL_TESTS}/consumer.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/examples/sdk-host
            ${DORMIVO_SCRATCH_BASE}/consumer ${CMAKE_INSTALL_LIBDIR})
  add_test(NAME Install.DebianPackages
    COMMAND bash ${DORMIVO_INSTALL_TESTS}/package.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}
            ${DORMIVO_SCRATCH_BASE}/package ${CMAKE_INSTALL_LIBDIR} ${PROJECT_VERSION} ${CMAKE_BUILD_TYPE} ${DORMIVO_DEB_ARCH})
  # A cross build's example host is built with the build's own compiler and toolchain file,
  # and the target's programs run under its emulator (all empty in a native build).
  set(DORMIVO_CONSUMER_CXX "")
  if(CMAKE_CROSSCOMPILING)
    set(DORMIVO_CONSUMER_CXX ${CMAKE_CXX_COMPILER})
  endif()
  set_tests_properties(Install.ConsumerBuildsAndRunsACycle Install.DebianPackages PROPERTIES
    ENVIRONMENT "DORMIVO_CONSUMER_FLAGS=${DORMIVO_CONSUMER_FLAGS};DORMIVO_CONSUMER_CXX=${DORMIVO_CONSUMER_CXX};DORMIVO_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE};DORMIVO_EMULATOR=${DORMIVO_EMULATOR_WORDS}"
    TIMEOUT 600)
endif()

if(DORMIVO_MAN_PAGES)
  # The four programs that have a page (the bridge's only where it is built).
  foreach(program dormivo-host dormivo-power dormivo-reg dormivo-bridge)
    if(NOT program IN_LIST DORMIVO_PROGRAMS)
      continue()
    endif()
    add_test(NAME Install.ManPage.${program}
      COMMAND bash ${DORMIVO_INSTALL_TESTS}/manpage.sh $<TARGET_FILE:${program}> ${DORMIVO_MAN_DIR}/${program}.1)
    set_tests_properties(Install.ManPage.${program} PROPERTIES ENVIRONMENT "DORMIVO_EMULATOR=${DORMIVO_EMULATOR_WORDS}")
  endforeach()
endif()

# The bash completions, installed where bash-completion.pc says and loaded by its framework.
add_test(NAME Install.BashCompletions
  COMMAND bash ${DORMIVO_INSTALL_TESTS}/completion.sh ${CMAKE_BINARY_DIR} ${DORMIVO_SCRATCH_BASE}/completion
          ${DORMIVO_PROGRAMS})
set_tests_properties(Install.BashCompletions PROPERTIES ENVIRONMENT "DORMIVO_EMULATOR=${DORMIVO_EMULATOR_WORDS}")
