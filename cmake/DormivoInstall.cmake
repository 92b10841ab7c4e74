# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Installing Dormivo like a Linux library: versioned shared objects with an export list each,
# the public SDK under include/dormivo/, a CMake package and pkg-config files, the programs,
# the sample decoder module, the default registry image, docs and man pages.
#
# Components, one for each Debian package (packaging/debian/make-debs.sh):
#   library      libdormivo.so.1                                           libdormivo1
#   platform     libdormivo-platform.so.1                                  libdormivo-platform1
#   runtime      programs, decoder module, registry image, user unit, docs dormivo
#   development  headers, link names, CMake package, pkg-config, examples  libdormivo-dev
# Included from the top-level CMakeLists.txt after every target is defined. Nothing is written
# into the build folder at install time: what depends on the install prefix is written straight
# into the destination.

# Debian's multiarch folder whatever the prefix, so that a source install and the package lay
# the files out alike (/usr/local/lib/<triplet> is on Debian's library path too).
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/dormivo" CACHE PATH "Documentation root (DOCDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DORMIVO_SOVERSION ${PROJECT_VERSION_MAJOR})
# Private modules of the library (the sample decoder) live in a folder of their own.
set(DORMIVO_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/dormivo")
set(DORMIVO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Dormivo")
set(DORMIVO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Paths from one installed folder to another, so that every installed file finds the others
# relative to itself, wherever the tree was installed (a prefix, a package, a scratch root).
file(RELATIVE_PATH DORMIVO_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH DORMIVO_BIN_TO_MODULES "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${DORMIVO_INSTALL_MODULEDIR}")
file(RELATIVE_PATH DORMIVO_MODULES_TO_LIB "/prefix/${DORMIVO_INSTALL_MODULEDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
foreach(path DORMIVO_BIN_TO_LIB DORMIVO_BIN_TO_MODULES DORMIVO_MODULES_TO_LIB)
  string(REGEX REPLACE "/$" "" ${path} "${${path}}")
endforeach()

# ---------------------------------------------------------------------------------------------
# The two shared objects: SONAME, version, export list.

set(DORMIVO_PLATFORM_EXPORTS ${PROJECT_SOURCE_DIR}/Platform/libdormivo-platform.map)
set(DORMIVO_LIBRARY_EXPORTS ${PROJECT_SOURCE_DIR}/Dormivo/libdormivo.map)

set_target_properties(dormivo-platform PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${DORMIVO_SOVERSION} EXPORT_NAME platform
  LINK_DEPENDS ${DORMIVO_PLATFORM_EXPORTS})
target_link_options(dormivo-platform PRIVATE "LINKER:--version-script=${DORMIVO_PLATFORM_EXPORTS}")
target_compile_features(dormivo-platform INTERFACE cxx_std_20)
target_include_directories(dormivo-platform INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(TARGET dormivo)
  set_target_properties(dormivo PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${DORMIVO_SOVERSION} EXPORT_NAME dormivo
    LINK_DEPENDS ${DORMIVO_LIBRARY_EXPORTS}
    INSTALL_RPATH "$ORIGIN")
  # The library's own calls of its exported logging interface stay inside it.
  target_link_options(dormivo PRIVATE "LINKER:--version-script=${DORMIVO_LIBRARY_EXPORTS}"
                      "LINKER:-Bsymbolic-functions")
  # A program that calls the library calls the platform too (windows, power, registry).
  target_link_libraries(dormivo INTERFACE dormivo-platform)
endif()

# ---------------------------------------------------------------------------------------------
# The public SDK. These headers, and only these, are installed (into include/dormivo/, side by
# side); every other header of the tree is internal. A public header may include only public
# headers: staging rewrites its includes to the installed names and stops the build at an
# include of an internal header.

# Every header in include/dormivo/, and only those.
file(GLOB DORMIVO_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/include
     ${PROJECT_SOURCE_DIR}/include/dormivo/*.h)

set(DORMIVO_SDK_DIR ${CMAKE_BINARY_DIR}/sdk/include)
set(DORMIVO_SDK_SOURCES "")
set(DORMIVO_SDK_HEADERS "")
foreach(header ${DORMIVO_PUBLIC_HEADERS})
  get_filename_component(name ${header} NAME)
  list(APPEND DORMIVO_SDK_SOURCES ${PROJECT_SOURCE_DIR}/include/${header})
  list(APPEND DORMIVO_SDK_HEADERS ${DORMIVO_SDK_DIR}/dormivo/${name})
endforeach()
string(REPLACE ";" "," DORMIVO_PUBLIC_HEADERS_ARG "${DORMIVO_PUBLIC_HEADERS}")
add_custom_command(OUTPUT ${DORMIVO_SDK_HEADERS}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/include -DOUTPUT_DIR=${DORMIVO_SDK_DIR}/dormivo
          -DHEADERS=${DORMIVO_PUBLIC_HEADERS_ARG} -P ${PROJECT_SOURCE_DIR}/cmake/StageSdkHeaders.cmake
  DEPENDS ${DORMIVO_SDK_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/StageSdkHeaders.cmake
  COMMENT "Staging the public SDK headers")
add_custom_target(dormivo_sdk ALL DEPENDS ${DORMIVO_SDK_HEADERS})

# Every public header compiles on its own, twice included, from the staged SDK alone.
set(DORMIVO_SDK_CHECKS "")
foreach(header ${DORMIVO_SDK_HEADERS})
  get_filename_component(name ${header} NAME_WE)
  set(check ${CMAKE_BINARY_DIR}/sdk/check/${name}.cpp)
  file(CONFIGURE OUTPUT ${check} CONTENT "#include <dormivo/${name}.h>\n#include <dormivo/${name}.h>\n")
  list(APPEND DORMIVO_SDK_CHECKS ${check})
endforeach()
add_library(dormivo_sdk_check OBJECT ${DORMIVO_SDK_CHECKS})
set_property(TARGET dormivo_sdk_check PROPERTY INCLUDE_DIRECTORIES ${DORMIVO_SDK_DIR})
add_dependencies(dormivo_sdk_check dormivo_sdk)

install(FILES ${DORMIVO_SDK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dormivo COMPONENT development)

# ---------------------------------------------------------------------------------------------
# Libraries, programs, modules and data.

install(TARGETS dormivo-platform EXPORT DormivoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform NAMELINK_COMPONENT development)
if(TARGET dormivo)
  install(TARGETS dormivo EXPORT DormivoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
endif()

set(DORMIVO_PROGRAMS "")
foreach(program dormivo-host dormivo-power dormivo-reg dormivo-bridge dormivo-log)
  if(TARGET ${program})
    list(APPEND DORMIVO_PROGRAMS ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${DORMIVO_BIN_TO_LIB}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

# The session code that the host and the bridge share finds the library and the sample decoder
# relative to the program's own folder.
foreach(target dormivo-host dormivo-tool-host)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      DORMIVO_INSTALLED_LIBRARY="${DORMIVO_BIN_TO_LIB}/libdormivo.so.${DORMIVO_SOVERSION}"
      DORMIVO_INSTALLED_MODULES="${DORMIVO_BIN_TO_MODULES}")
  endif()
endforeach()

if(TARGET nembo_mp4_decoder)
  set_target_properties(nembo_mp4_decoder PROPERTIES INSTALL_RPATH "$ORIGIN/${DORMIVO_MODULES_TO_LIB}")
  install(TARGETS nembo_mp4_decoder LIBRARY DESTINATION ${DORMIVO_INSTALL_MODULEDIR} COMPONENT runtime)
endif()

# The image is built into the platform library (a new device root needs no file); the file is
# installed as the reference of what a new root starts from.
install(FILES ${PROJECT_SOURCE_DIR}/samples/device.reg DESTINATION ${CMAKE_INSTALL_DATADIR}/dormivo
        COMPONENT runtime)

# The bridge's systemd user unit, where the bridge is built, in systemd's folder for user units
# (systemduserunitdir of systemd.pc, taken relative to systemd's prefix, so that it follows
# this install's prefix). The tree's unit starts the bridge from ~/.local/bin (a build linked
# there); the installed one starts the installed program, under the prefix given at install
# time (a package's is /usr).
if(TARGET dormivo-bridge)
  if(NOT DEFINED DORMIVO_INSTALL_USERUNITDIR)
    set(unitdir "lib/systemd/user")
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_get_variable(systemd_unitdir systemd systemduserunitdir)
      pkg_get_variable(systemd_prefix systemd prefix)
      if(systemd_unitdir AND systemd_prefix AND systemd_unitdir MATCHES "^${systemd_prefix}/(.+)$")
        set(unitdir "${CMAKE_MATCH_1}")
      elseif(systemd_unitdir)
        set(unitdir "${systemd_unitdir}")
      endif()
    endif()
    set(DORMIVO_INSTALL_USERUNITDIR "${unitdir}" CACHE PATH
        "Folder of systemd user units (relative: under the install prefix)")
  endif()
  set(DORMIVO_BRIDGE_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/tools/dormivo-bridge/dormivo-bridge.service)
  install(CODE "
    set(unitdir \"${DORMIVO_INSTALL_USERUNITDIR}\")
    if(NOT IS_ABSOLUTE \"\${unitdir}\")
      set(unitdir \"\${CMAKE_INSTALL_PREFIX}/\${unitdir}\")
    endif()
    file(READ \"${DORMIVO_BRIDGE_UNIT_SOURCE}\" unit)
    string(REPLACE \"ExecStart=%h/.local/bin/dormivo-bridge\"
                   \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/dormivo-bridge\" unit \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unitdir}/dormivo-bridge.service\")
    file(WRITE \"\$ENV{DESTDIR}\${unitdir}/dormivo-bridge.service\" \"\${unit}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unitdir}/dormivo-bridge.service\")"
    COMPONENT runtime)
endif()

file(GLOB DORMIVO_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(REMOVE_ITEM DORMIVO_DOCS ${PROJECT_SOURCE_DIR}/docs/sdk.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${DORMIVO_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
# The SDK's guide and the example hosts go with the headers.
set(DORMIVO_INSTALL_DEVDOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/libdormivo-dev")
install(FILES ${PROJECT_SOURCE_DIR}/docs/sdk.md DESTINATION ${DORMIVO_INSTALL_DEVDOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${DORMIVO_INSTALL_DEVDOCDIR}/examples
        COMPONENT development)

include(${PROJECT_SOURCE_DIR}/cmake/DormivoManPages.cmake)

# ---------------------------------------------------------------------------------------------
# CMake package: find_package(Dormivo 1.0 REQUIRED) gives Dormivo::dormivo and Dormivo::platform.

install(EXPORT DormivoTargets NAMESPACE Dormivo:: DESTINATION ${DORMIVO_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DormivoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/DormivoConfig.cmake
  INSTALL_DESTINATION ${DORMIVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/DormivoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/DormivoConfig.cmake ${CMAKE_BINARY_DIR}/package/DormivoConfigVersion.cmake
        DESTINATION ${DORMIVO_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the install prefix is written in at install time (pkg-config then drops the
# system folders from what it prints, as it does for every other library).
set(DORMIVO_INSTALL_PREFIX "@DORMIVO_INSTALL_PREFIX@")
foreach(pc dormivo dormivo-platform)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc.in @ONLY)
  install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/package/${pc}.pc.in\" pc)
    string(REPLACE \"@DORMIVO_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
    set(pcfile \"\${CMAKE_INSTALL_PREFIX}/${DORMIVO_INSTALL_PKGCONFIGDIR}/${pc}.pc\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${pcfile}\")
    file(WRITE \"\$ENV{DESTDIR}\${pcfile}\" \"\${pc}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pcfile}\")"
    COMPONENT development)
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/DormivoPackage.cmake)
