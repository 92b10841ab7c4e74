#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The Debian packages: builds them twice from the build folder (cmake/debian/make-debs.sh) and
# checks that the two runs are byte-identical; checks their names, control fields, maintainer
# files and file lists and runs lintian on them; unpacks them into a scratch root with dpkg -x,
# runs the installed dormivo-host --demo from there, and builds the example host against the
# unpacked libdormivo-dev with pkg-config.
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
mkdir -p "$scratch/root"
for run in packages again; do
  bash "$source/cmake/debian/make-debs.sh" "$build" "$scratch/$run" "$arch" >"$scratch/$run.log" 2>&1 ||
    { cat "$scratch/$run.log"; fail "make-debs.sh"; }
  sleep 1  # a second run in another second: a time stamp taken from the clock would show
done
packages=(libdormivo1 libdormivo-platform1 dormivo libdormivo-dev)
deb() { echo "$scratch/packages/${1}_${version}_${arch}.deb"; }
# Each package, and its debug symbols where the build has them.
for pkg in "${packages[@]}"; do
  [ -f "$(deb "$pkg")" ] || { ls "$scratch/packages"; fail "no $(basename "$(deb "$pkg")")"; }
done
if [ "$config" = Debug ] || [ "$config" = RelWithDebInfo ]; then
  for pkg in libdormivo1 libdormivo-platform1 dormivo; do
    [ -f "$scratch/packages/${pkg}-dbgsym_${version}_${arch}.ddeb" ] || { ls "$scratch/packages"; fail "no ${pkg}-dbgsym"; }
  done
fi
(cd "$scratch/packages" && ls -1) >"$scratch/packages.list"
(cd "$scratch/again" && ls -1) | diff -u "$scratch/packages.list" - || fail "the two runs made different sets of packages"
while read -r name; do
  cmp "$scratch/packages/$name" "$scratch/again/$name" || fail "two runs over one build gave different $name"
done <"$scratch/packages.list"
echo "two runs: $(wc -l <"$scratch/packages.list") packages, byte-identical"

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
control_file() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2" 2>/dev/null; }
expect_field() {  # PACKAGE FIELD EXTENDED-REGEX
  field "$1" "$2" | grep -Eq "$3" || fail "$1: $2 is '$(field "$1" "$2")', not /$3/"
}
# Table: package, field, what it must match.
while read -r pkg name pattern; do
  expect_field "$pkg" "$name" "$pattern"
done <<TABLE
libdormivo1          Section     ^libs\$
libdormivo1          Multi-Arch  ^same\$
libdormivo1          Depends     libdormivo-platform1 \(>= $version\)
libdormivo-platform1 Section     ^libs\$
libdormivo-platform1 Multi-Arch  ^same\$
libdormivo-platform1 Depends     libsqlite3-0
dormivo              Depends     libdormivo1 \(= $version\)
dormivo              Depends     libdormivo-platform1 \(= $version\)
libdormivo-dev       Section     ^libdevel\$
libdormivo-dev       Depends     libdormivo1 \(= $version\)
libdormivo-dev       Depends     libdormivo-platform1 \(= $version\)
dormivo              Description dormivo-log
dormivo              Description dormivo-bridge
TABLE
for pkg in "${packages[@]}"; do
  # ldconfig runs from a trigger, never from a maintainer script.
  for script in preinst postinst prerm postrm; do
    [ -z "$(control_file "$pkg" "$script")" ] || fail "$pkg has a $script"
  done
  # No description line wider than 80 columns.
  [ -z "$(field "$pkg" Description | awk 'length($0) > 80')" ] || fail "$pkg: a description line is over 80 columns"
done
for pair in libdormivo1:libdormivo libdormivo-platform1:libdormivo-platform; do
  pkg="${pair%%:*}" lib="${pair#*:}"
  [ "$(control_file "$pkg" shlibs)" = "$lib 1 $pkg (>= $version)" ] || fail "$pkg: shlibs is '$(control_file "$pkg" shlibs)'"
  [ "$(control_file "$pkg" triggers)" = "activate-noawait ldconfig" ] || fail "$pkg: no ldconfig trigger"
done
control_file libdormivo1 symbols | grep -q "^ InitDormivo@DORMIVO_1.0 1.0.0" || fail "libdormivo1 has no symbols file"

# The file lists, exactly: nothing missing, nothing stray (no test program, no internal
# header, no build path). A line ending in "if:TARGET" counts only where TARGET is built.
expected() {
  echo "/usr/share/doc/$1/changelog.gz"
  echo "/usr/share/doc/$1/copyright"
  sed -e '/^#/d' -e '/^$/d' -e "s|@LIBDIR@|$libdir|g" -e "s|@CONFIG@|${config,,}|g" \
      "$source/tests/install/package-files.txt" |
    while read -r pkg path condition; do
      [ "$pkg" = "$1" ] || continue
      if [ -n "${condition:-}" ] && [ ! -e "$build/bin/${condition#if:}" ]; then continue; fi
      if [[ "$path" == *@DOC@ ]]; then
        for doc in "$source"/docs/*.md; do
          [ "$(basename "$doc")" = sdk.md ] || echo "${path%@DOC@}$(basename "$doc")"
        done
      elif [[ "$path" == *@EXAMPLE@ ]]; then
        (cd "$source/examples" && find . -type f | sed "s|^\./|${path%@EXAMPLE@}|")
      else
        echo "$path"
      fi
    done
}
for pkg in "${packages[@]}"; do
  expected "$pkg" | sort >"$scratch/$pkg.expected"
  # Files and links (folders aside), as absolute paths.
  dpkg-deb -c "$(deb "$pkg")" | awk '$1 !~ /^d/ { print $6 }' | sed -e 's|^\./|/|' | sort >"$scratch/$pkg.files"
  if ! diff -u "$scratch/$pkg.expected" "$scratch/$pkg.files"; then
    fail "$pkg: the file list differs from tests/install/package-files.txt"
  fi
done

# lintian, as Debian would run it: no error, no warning.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$scratch"/packages/*.deb "$scratch"/packages/*.ddeb >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log"; fail "lintian"; }
  echo "lintian: no error, no warning"
fi

for pkg in "${packages[@]}"; do dpkg -x "$(deb "$pkg")" "$scratch/root"; done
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
# The .pc files name /usr, where the packages install; here they are unpacked under a scratch
# root, so the prefix is redefined.
export PKG_CONFIG_PATH="$scratch/root/usr/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$scratch/root/usr/$libdir/pkgconfig"
[ "$(pkg-config --variable=prefix dormivo)" = /usr ] || fail "dormivo.pc's prefix is $(pkg-config --variable=prefix dormivo)"
pc=(pkg-config --define-variable=prefix="$scratch/root/usr")
pc_libdir="$("${pc[@]}" --variable=libdir dormivo)"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags "$source/examples/sdk-host/SdkHost.cpp" -o "$scratch/sdk-host" \
    $("${pc[@]}" --cflags --libs dormivo) -Wl,-rpath,"$pc_libdir" >"$scratch/build.log" 2>&1 \
  || { cat "$scratch/build.log"; fail "building the example against the unpacked dormivo-dev"; }
mkdir -p "$scratch/device"
env -u LD_LIBRARY_PATH DORMIVO_ROOT="$scratch/device" timeout 60 "${emulator[@]}" "$scratch/sdk-host" >"$scratch/host.out" 2>"$scratch/host.err" \
  || { cat "$scratch/host.out"; fail "the example built against dormivo-dev did not go through a cycle"; }
echo "example host against the unpacked dormivo-dev: $(tail -n 1 "$scratch/host.out")"

rm -rf "$scratch"
