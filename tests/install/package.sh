#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The Debian packages: builds them with CPack from the build folder, unpacks both into a
# scratch root with dpkg -x, checks their names, control fields and file lists, runs the
# installed dormivo-host --demo from there, and builds the example host against the unpacked
# -dev package with pkg-config.
#
#   package.sh BUILD_DIR SOURCE_DIR SCRATCH LIBDIR VERSION CONFIG ARCH
#   ($DORMIVO_CONSUMER_FLAGS: extra compiler flags for the example host; a cross build gives
#   $DORMIVO_CONSUMER_CXX, its compiler, and $DORMIVO_EMULATOR, the command its programs run
#   under)
set -euo pipefail
build="$1" source="$2" scratch="$3" libdir="$4" version="$5" config="$6" arch="$7"
flags="${DORMIVO_CONSUMER_FLAGS:-}"
cxx="${DORMIVO_CONSUMER_CXX:-g++}"
read -r -a emulator <<<"${DORMIVO_EMULATOR:-}"
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/packages" "$scratch/root"
(cd "$build" && cpack -G DEB -B "$scratch/packages") >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }

runtime="$scratch/packages/dormivo_${version}_${arch}.deb"
dev="$scratch/packages/dormivo-dev_${version}_${arch}.deb"
for deb in "$runtime" "$dev"; do
  [ -f "$deb" ] || { ls "$scratch/packages"; fail "no $(basename "$deb")"; }
done

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$runtime" Package)" = dormivo ] || fail "runtime package name"
[ "$(field "$dev" Package)" = dormivo-dev ] || fail "development package name"
field "$dev" Depends | grep -q "dormivo (= $version)" || fail "dormivo-dev does not depend on dormivo (= $version)"
field "$runtime" Depends | grep -q "libsqlite3-0" || fail "dormivo does not depend on libsqlite3-0: $(field "$runtime" Depends)"

# The file lists, exactly: nothing missing, nothing stray (no test program, no internal
# header, no build path). A line ending in "if:TARGET" counts only where TARGET is built.
expected() {
  sed -e '/^#/d' -e '/^$/d' -e "s|@LIBDIR@|$libdir|g" -e "s|@CONFIG@|${config,,}|g" \
      "$source/tests/install/package-files.txt" |
    while read -r kind path condition; do
      [ "$kind" = "$1" ] || continue
      if [ -n "${condition:-}" ] && [ ! -e "$build/bin/${condition#if:}" ]; then continue; fi
      if [[ "$path" == *@DOC@ ]]; then
        for doc in "$source"/docs/*.md; do echo "${path%@DOC@}$(basename "$doc")"; done
      else
        echo "$path"
      fi
    done | sort
}
for pair in "runtime:$runtime" "dev:$dev"; do
  kind="${pair%%:*}" deb="${pair#*:}"
  expected "$kind" >"$scratch/$kind.expected"
  # Files and links (folders aside), as absolute paths.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed -e 's|^\./|/|' | sort >"$scratch/$kind.files"
  if ! diff -u "$scratch/$kind.expected" "$scratch/$kind.files"; then
    fail "$(basename "$deb"): the file list differs from tests/install/package-files.txt"
  fi
done

dpkg -x "$runtime" "$scratch/root"
dpkg -x "$dev" "$scratch/root"
unit="$scratch/root/usr/lib/systemd/user/dormivo-bridge.service"
if [ -f "$unit" ]; then
  grep -qx "ExecStart=/usr/bin/dormivo-bridge" "$unit" || fail "the installed unit does not start /usr/bin/dormivo-bridge: $(grep ExecStart "$unit")"
fi

# The installed programs run from their installed paths: the library, its platform, the
# decoder module and the default registry image are found from there alone.
[ -z "$(readelf -d "$scratch/root/usr/bin/dormivo-host" | grep -E 'R(UN)?PATH' | grep -v ORIGIN)" ] \
  || fail "dormivo-host has a search path that is not relative to itself"
rc=0
(cd "$scratch" && env -u DORMIVO_ROOT -u LD_LIBRARY_PATH TMPDIR="$scratch" timeout 120 \
   "${emulator[@]}" "$scratch/root/usr/bin/dormivo-host" --demo) >"$scratch/demo.out" 2>"$scratch/demo.err" || rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$scratch/demo.out"; tail -n 30 "$scratch/demo.err"
  fail "the installed dormivo-host --demo exited $rc"
fi
grep -q "library $scratch/root/usr/bin/../$libdir/libdormivo.so.1 loaded" "$scratch/demo.out" \
  || { cat "$scratch/demo.out"; fail "the demo did not load the installed library"; }
grep -q "decoder module nembo_mp4_decoder.dll copied" "$scratch/demo.out" || fail "the demo found no installed decoder module"
grep -q "FAIL" "$scratch/demo.out" && { cat "$scratch/demo.out"; fail "the demo reported a failure"; }
echo "installed dormivo-host --demo: exit 0"

# The -dev package is enough to build a host (pkg-config files relocated with the root).
export PKG_CONFIG_PATH="$scratch/root/usr/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$scratch/root/usr/$libdir/pkgconfig"
pc_libdir="$(pkg-config --variable=libdir dormivo)"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$source/examples/sdk-host/SdkHost.cpp" -o "$scratch/sdk-host" \
    $(pkg-config --cflags --libs dormivo) -Wl,-rpath,"$pc_libdir" >"$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log"; fail "building the example against the unpacked dormivo-dev"; }
mkdir -p "$scratch/device"
env -u LD_LIBRARY_PATH DORMIVO_ROOT="$scratch/device" timeout 60 "${emulator[@]}" "$scratch/sdk-host" >"$scratch/host.out" 2>"$scratch/host.err" \
  || { cat "$scratch/host.out"; fail "the example built against dormivo-dev did not go through a cycle"; }
echo "example host against the unpacked dormivo-dev: $(tail -n 1 "$scratch/host.out")"

rm -rf "$scratch"
