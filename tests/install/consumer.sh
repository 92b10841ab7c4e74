#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The installed package is enough to build and run a host: installs the build into a scratch
# prefix, builds examples/sdk-host out of the tree against it with CMake (find_package) and
# with pkg-config, and runs each build on a new device root through one sleep cycle; builds
# and runs examples/gst-host (a GStreamer pipeline as the plug-in) the same way; and checks
# the SDK as a whole: every name it declares links, and it stands beside glib and GStreamer.
#
#   consumer.sh BUILD_DIR EXAMPLE_DIR SCRATCH LIBDIR     ($DORMIVO_CONSUMER_FLAGS: extra flags)
#
# A cross build gives $DORMIVO_CONSUMER_CXX (its compiler), $DORMIVO_TOOLCHAIN_FILE and
# $DORMIVO_EMULATOR (the command its programs run under).
set -euo pipefail
build="$1" example="$2" scratch="$3" libdir="$4"
flags="${DORMIVO_CONSUMER_FLAGS:-}"
cxx="${DORMIVO_CONSUMER_CXX:-g++}"
read -r -a emulator <<<"${DORMIVO_EMULATOR:-}"
toolchain=()
[ -n "${DORMIVO_TOOLCHAIN_FILE:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$DORMIVO_TOOLCHAIN_FILE")

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "install"; }

# Nothing of the tree may be reachable: the example is copied out, and no include path of
# the tree is given.
cp -r "$example" "$scratch/src"

# One sleep cycle on a device root of its own; the host's lines on stdout, the library's on
# stderr.
run_cycle() {
  local host="$1" name="$2"
  local root="$scratch/root-$name"
  mkdir -p "$root"
  local rc=0
  env -u LD_LIBRARY_PATH DORMIVO_ROOT="$root" timeout 60 "${emulator[@]}" "$host" >"$scratch/$name.out" 2>"$scratch/$name.err" || rc=$?
  if [ "$rc" -ne 0 ] || ! grep -qx "cycle done: toggled, paused, untoggled" "$scratch/$name.out"; then
    cat "$scratch/$name.out"; tail -n 30 "$scratch/$name.err"
    fail "$name: the host built against the package did not go through the cycle (exit $rc)"
  fi
  for line in "callback 3" "callback 1" "callback 4" "message 0x0D2A wparam=0x00100000" \
              "message 0x0D2A wparam=0x00400000" "message 0x0D2A wparam=0x12010000"; do
    grep -qx "$line" "$scratch/$name.out" || fail "$name: no line '$line'"
  done
  # The host's own line went through the library's logger, beside the library's lines.
  grep -q "\[SdkHost\] one sleep cycle on window" "$scratch/$name.err" || fail "$name: the host's log line is missing"
  grep -q "\[Dormivo\]" "$scratch/$name.err" || fail "$name: the library logged nothing"
  echo "$name: one sleep cycle: toggled, paused, untoggled"
}

# With CMake: find_package(Dormivo 1.0 REQUIRED), Dormivo::dormivo.
cmake -S "$scratch/src" -B "$scratch/cmake-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$scratch/cmake.log" 2>&1 \
  || { cat "$scratch/cmake.log"; fail "configure with find_package(Dormivo)"; }
cmake --build "$scratch/cmake-build" >>"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; fail "build with CMake"; }
run_cycle "$scratch/cmake-build/sdk-host" cmake

# A GStreamer pipeline hosted as the plug-in, built with CMake against the package: through a
# sleep cycle while it plays (paused, then resumed) and one after the user paused it (left
# paused), the pipeline's state checked after each step.
if [ -n "${DORMIVO_CONSUMER_CXX:-}" ]; then
  echo "gst-host: not in a cross build (no GStreamer for the target here)"
else
cp -r "$(dirname "$example")/gst-host" "$scratch/gst-src"
cmake -S "$scratch/gst-src" -B "$scratch/gst-build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      >"$scratch/gst.log" 2>&1 || { cat "$scratch/gst.log"; fail "configure examples/gst-host"; }
cmake --build "$scratch/gst-build" >>"$scratch/gst.log" 2>&1 || { cat "$scratch/gst.log"; fail "build examples/gst-host"; }
mkdir -p "$scratch/root-gst"
# Under the thread sanitizer: what it cannot see inside GStreamer and glib is not ours to report.
gst_env=()
[ -n "${TSAN_OPTIONS:-}" ] &&
  gst_env=(TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$(cd "$(dirname "$0")" && pwd)/gstreamer.tsan.supp")
rc=0
env -u LD_LIBRARY_PATH "${gst_env[@]}" DORMIVO_ROOT="$scratch/root-gst" timeout 90 "${emulator[@]}" "$scratch/gst-build/gst-host" \
    >"$scratch/gst.out" 2>"$scratch/gst.err" || rc=$?
for line in "playing: after idle the pipeline is PLAYING" "playing: after unattended the pipeline is PAUSED" \
            "playing: after resume the pipeline is PLAYING" "paused by the user: after unattended the pipeline is PAUSED" \
            "paused by the user: after resume the pipeline is PAUSED"; do
  grep -qx "$line" "$scratch/gst.out" || { cat "$scratch/gst.out"; tail -n 20 "$scratch/gst.err"; fail "gst-host: no line '$line' (exit $rc)"; }
done
[ "$rc" -eq 0 ] || { cat "$scratch/gst.out"; tail -n 40 "$scratch/gst.err"; fail "gst-host exited $rc"; }
echo "gst-host: the pipeline paused and resumed by the library, and left paused by the user"
fi

# A version of another major is refused (SameMajorVersion).
mkdir -p "$scratch/major"
cat >"$scratch/major/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(WantsTwo LANGUAGES CXX)
find_package(Dormivo 2.0 REQUIRED)
CM
if cmake -S "$scratch/major" -B "$scratch/major/build" "${toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/major.log" 2>&1; then
  fail "find_package(Dormivo 2.0) accepted version 1"
fi
grep -q "compatible with requested version" "$scratch/major.log" || { cat "$scratch/major.log"; fail "find_package(Dormivo 2.0) failed for another reason"; }

# With pkg-config: the .pc files find their prefix from their own folder.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$PKG_CONFIG_PATH"
pkg-config --exists --print-errors "dormivo >= 1.0" || fail "pkg-config finds no dormivo >= 1.0"
pc_libdir="$(pkg-config --variable=libdir dormivo)"
[ "$(cd "$pc_libdir" && pwd -P)" = "$(cd "$prefix/$libdir" && pwd -P)" ] || fail "dormivo.pc's libdir is $pc_libdir"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$scratch/src/SdkHost.cpp" -o "$scratch/pkg-config-host" \
    $(pkg-config --cflags --libs dormivo) -Wl,-rpath,"$pc_libdir" >"$scratch/pkg-config.log" 2>&1 \
  || { cat "$scratch/pkg-config.log"; fail "build with pkg-config"; }
run_cycle "$scratch/pkg-config-host" pkg-config

# The SDK as a whole, read from the installed headers (clang's syntax tree, see sdk_names.py).
sdk="$prefix/include"
names() { python3 "$(dirname "$0")/sdk_names.py" "$scratch/sdk.json" "$sdk" "$@"; }
for header in "$sdk"/dormivo/*.h; do echo "#include <dormivo/$(basename "$header")>"; done >"$scratch/all.cpp"
clang++-14 -std=c++20 -I"$sdk" -fsyntax-only -Xclang -ast-dump=json "$scratch/all.cpp" >"$scratch/sdk.json" \
  || fail "the installed headers do not compile together"
# Names that the libraries keep for this project's own programs are not declared.
for private in GetLoggerInstance g_pLogger MsgQueueHeldBy GetMessageQueueDescriptor \
               SetDebugObserver SetDebugSink; do
  ! grep -rqw "$private" "$sdk/dormivo" || fail "an installed header declares $private, which is not for hosts"
done
# Every function and variable declared links from a consumer of the installed libraries.
names addresses "$scratch/addresses.cpp"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$scratch/addresses.cpp" -o "$scratch/addresses" \
    $(pkg-config --cflags --libs dormivo) -Wl,-rpath,"$pc_libdir" >"$scratch/addresses.log" 2>&1 \
  || { grep -E "undefined reference|error" "$scratch/addresses.log" | head -n 20; fail "a name the SDK declares does not link"; }
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/addresses" >"$scratch/addresses.out" || fail "the address program failed"
echo "every declared name links: $(cat "$scratch/addresses.out")"
# Beside glib and GStreamer, before or after them: it compiles, and every constant keeps the
# value it has alone.
names print-constants "$scratch/constants.cpp"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$scratch/constants.cpp" -o "$scratch/constants" $(pkg-config --cflags --libs dormivo) \
    -Wl,-rpath,"$pc_libdir" >"$scratch/constants.log" 2>&1 || { cat "$scratch/constants.log"; fail "constants program"; }
env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/constants" >"$scratch/constants.txt" || fail "the constants program failed"
names assert-constants "$scratch/constants.txt" "$scratch/constants.h"
glib=(glib.h gst/gst.h)
for order in glib-first glib-last; do
  {
    [ "$order" = glib-last ] || printf '#include <%s>\n' "${glib[@]}"
    grep '^#include <dormivo/' "$scratch/all.cpp"
    [ "$order" = glib-first ] || printf '#include <%s>\n' "${glib[@]}"
    echo "#include \"constants.h\""
    echo "static_assert(TRUE == 1 && FALSE == 0);"
    echo "gboolean g = TRUE; BOOL b = FALSE;"
  } >"$scratch/$order.cpp"
  # shellcheck disable=SC2046
  g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$sdk" -I"$scratch" $(env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH pkg-config --cflags gstreamer-1.0) \
      "$scratch/$order.cpp" >"$scratch/$order.log" 2>&1 || { head -n 30 "$scratch/$order.log"; fail "the SDK with glib ($order)"; }
done
echo "beside glib and GStreamer, in either order: $(wc -l <"$scratch/constants.txt") constants keep their values"

rm -rf "$scratch"
