# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Debian packages with CPack: `./build.sh package` (or cpack in the build folder) gives
#   dormivo_<version>_<arch>.deb       the runtime component
#   dormivo-dev_<version>_<arch>.deb   the development component (depends on the first)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dormivo)
set(CPACK_PACKAGE_VENDOR "Dormivo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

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
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DORMIVO_DEB_ARCH})
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dormivo developers <dormivo@example.org>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dormivo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "power-state monitor library of a media-player plug-in\n"
  "libdormivo.so watches the device's power broadcasts and tells the player to toggle, pause\n"
  "and resume; libdormivo-platform.so is its platform layer (threads, message queues, an\n"
  "SQLite registry, windows, files under a device root). With the reference host\n"
  "dormivo-host (try: dormivo-host --demo), dormivo-power, dormivo-reg and a sample decoder\n"
  "module.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME dormivo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "dormivo (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "power-state monitor library of a media-player plug-in (development files)\n"
  "Headers (include/dormivo/), the link names, the CMake package (find_package(Dormivo))\n"
  "and the pkg-config files (dormivo, dormivo-platform) to build a host of libdormivo.so.")

include(CPack)
