# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The Debian packages (cmake/debian/): `./build.sh package`, or the target "packages", gives in
# <build>/packages/
#   libdormivo1, libdormivo-platform1    the two shared libraries
#   dormivo                              the programs, the bridge's user unit, docs
#   libdormivo-dev                       headers, link names, CMake package, pkg-config, examples
# and a -dbgsym package (.ddeb) of each with its debug information.

# The architecture of what was built: the machine's own, or the cross target's.
set(DORMIVO_DEB_ARCH "")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE DORMIVO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE DORMIVO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

if(DORMIVO_DEB_ARCH)
  add_custom_target(packages
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/debian/make-debs.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/packages ${DORMIVO_DEB_ARCH}
    USES_TERMINAL
    COMMENT "Debian packages into ${CMAKE_BINARY_DIR}/packages")
endif()
