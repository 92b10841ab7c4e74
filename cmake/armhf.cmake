# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Cross-build for 32-bit ARM (Debian armhf: ARMv7, hard float), the device's kind of processor.
#
#   cmake --preset armhf        (or: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake ...)
#
# Needs g++-arm-linux-gnueabihf, qemu-user and the :armhf -dev packages of what the tree links;
# `./build.sh test armhf` installs them. Tests and other built programs run through qemu-arm.
#
# Debian keeps armhf libraries multiarch, beside the build machine's own: in
# /usr/lib/arm-linux-gnueabihf (with their CMake packages and .pc files there), headers in
# /usr/include (shared) and the target's C library in /usr/arm-linux-gnueabihf. Searches must
# find the armhf files and never the build machine's, so everything below is pinned to them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(DORMIVO_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DORMIVO_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DORMIVO_ARMHF_TRIPLET}-g++)

# Built programs (ctest, gtest_discover_tests, the tests' child processes) run under user-mode
# emulation. The loader and C library must come from one build: the cross toolchain's copy in
# /usr/arm-linux-gnueabihf (libc6-armhf-cross) and Debian's armhf runtime in
# /lib/arm-linux-gnueabihf (libc6:armhf, which every :armhf -dev package pulls in) are separate
# packages whose versions drift apart. With -L /usr/arm-linux-gnueabihf qemu takes the loader
# from the first and the loader finds the C library of the second through /etc/ld.so.cache; a
# mismatched pair crashes the first pthread_create. -L / runs the armhf runtime of a Debian
# armhf machine, loader and libraries together, the one the :armhf libraries were built on.
find_program(DORMIVO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DORMIVO_QEMU_ARM} -L /)

# Roots for find_package/find_library/find_path: the target's C library folder and the system
# root, whose lib/arm-linux-gnueabihf is picked by CMAKE_LIBRARY_ARCHITECTURE. Libraries and
# CMake packages only from there (a package's lib/<arch> or an arch-independent share/ folder,
# never lib/x86_64-linux-gnu); tools (qemu, python3, dbus-daemon) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${DORMIVO_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the armhf .pc files (and the arch-independent ones of header-only
# packages); PKG_CONFIG_PATH from the caller's shell would point at the build machine's.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "pkg-config for the armhf target")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DORMIVO_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
