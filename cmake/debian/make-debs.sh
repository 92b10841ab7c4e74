#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Builds the Debian packages from a build folder, the way debhelper lays them out: each
# install component into debian/<package>/, the debug information split into a -dbgsym
# package per package (.ddeb), shlibs with ">=", the symbols file of libdormivo1 (checked
# against what the library exports), ldconfig through a trigger, a copyright file and a
# changelog in every package, Depends from dpkg-shlibdeps, control files from dpkg-gencontrol.
#
#   make-debs.sh BUILD_DIR OUT_DIR [ARCH]
#
# Reproducible: every time stamp is $SOURCE_DATE_EPOCH (the last commit's time when it is not
# set, else the changelog's), so two runs over one build give byte-identical packages.
set -euo pipefail
build="$(cd "$1" && pwd)"
out="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
arch="${3:-$(dpkg --print-architecture)}"
fail() { echo "make-debs.sh: $*" >&2; exit 1; }

version="$(dpkg-parsechangelog -l "$here/changelog" -SVersion)"
built_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ "$version" = "$built_version" ] ||
  fail "cmake/debian/changelog is at $version but the build is version $built_version: add a changelog entry"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null ||
                       dpkg-parsechangelog -l "$here/changelog" -STimestamp)"
fi
export SOURCE_DATE_EPOCH
multiarch="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
# The target's binutils for a cross build (arm-linux-gnueabihf-objcopy, ...).
tool_prefix=""
if [ "$arch" != "$(dpkg --print-architecture)" ]; then tool_prefix="$multiarch-"; fi
OBJCOPY="${tool_prefix}objcopy" STRIP="${tool_prefix}strip" READELF="${tool_prefix}readelf"
command -v "$OBJCOPY" >/dev/null || fail "no $OBJCOPY for $arch"

# Install component -> package.
packages=(libdormivo1:library libdormivo-platform1:platform dormivo:runtime libdormivo-dev:development)

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$out/work"
rm -rf "$work"
mkdir -p "$work/debian"
cp "$here/control" "$here/changelog" "$here/libdormivo1.symbols" "$work/debian/"
cd "$work"

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; }

# Splits the debug information of every ELF file of $1 into debian/$1-dbgsym; prints the
# build ids.
split_debug() {
  local pkg="$1" dbg="debian/$1-dbgsym" f id
  while IFS= read -r -d '' f; do
    is_elf "$f" || continue
    id="$("$READELF" -n "$f" | sed -n 's/^ *Build ID: *//p')"
    [ -n "$id" ] || fail "$f has no build id"
    # (grep reads the whole list: with -q it could stop readelf early, and pipefail would count it)
    if "$READELF" -S "$f" | grep -c ' \.debug_info' >/dev/null; then
      mkdir -p "$dbg/usr/lib/debug/.build-id/${id:0:2}"
      "$OBJCOPY" --only-keep-debug --compress-debug-sections "$f" "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
      chmod 0644 "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
      echo "$id"
    fi
    case "$f" in
      *.so | *.so.* | *.dll) "$STRIP" --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
      *) "$STRIP" --remove-section=.comment --remove-section=.note "$f" ;;
    esac
    if [ -e "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]; then
      "$OBJCOPY" --add-gnu-debuglink="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$f"
    fi
  done < <(find "debian/$pkg" -type f -print0 | sort -z)
}

for entry in "${packages[@]}"; do
  pkg="${entry%%:*}" component="${entry#*:}"
  root="debian/$pkg"
  DESTDIR="$work/$root" cmake --install "$build" --component "$component" --prefix /usr >/dev/null
  [ -d "$root/usr" ] || fail "the $component component installed nothing"
  install -D -m 0644 "$source_dir/cmake/debian/copyright" "$root/usr/share/doc/$pkg/copyright"
  gzip -9 -n -c "$here/changelog" >"$root/usr/share/doc/$pkg/changelog.gz"
  chmod 0644 "$root/usr/share/doc/$pkg/changelog.gz"
  # Debian's modes: folders and programs 0755, everything else (shared objects too) 0644.
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  [ ! -d "$root/usr/bin" ] || find "$root/usr/bin" -type f -exec chmod 0755 {} +
  mkdir -p "$root/DEBIAN"
  split_debug "$pkg" >"debian/$pkg.build-ids"
done

# The libraries: shlibs (a later release of the same SONAME serves every consumer), the symbols
# file of libdormivo1, and the trigger that runs ldconfig once for a whole dpkg run.
for entry in libdormivo1:libdormivo libdormivo-platform1:libdormivo-platform; do
  pkg="${entry%%:*}" lib="${entry#*:}"
  echo "$lib 1 $pkg (>= $version)" >"debian/$pkg/DEBIAN/shlibs"
  echo "activate-noawait ldconfig" >"debian/$pkg/DEBIAN/triggers"
done
dpkg-gensymbols -plibdormivo1 -Pdebian/libdormivo1 -a"$arch" -v"$version" -c4 \
  -e"debian/libdormivo1/usr/lib/$multiarch/libdormivo.so.1.0.0" -Odebian/libdormivo1/DEBIAN/symbols >/dev/null ||
  fail "libdormivo.so.1 no longer exports what cmake/debian/libdormivo1.symbols lists"

for entry in "${packages[@]}"; do
  pkg="${entry%%:*}"
  root="debian/$pkg"
  elves=()
  while IFS= read -r -d '' f; do is_elf "$f" && elves+=("$f"); done < <(find "$root/usr" -type f -print0 | sort -z)
  : >"debian/$pkg.substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    DEB_HOST_ARCH="$arch" dpkg-shlibdeps -T"debian/$pkg.substvars" \
      -l"debian/libdormivo-platform1/usr/lib/$multiarch" -l"debian/libdormivo1/usr/lib/$multiarch" \
      "${elves[@]}" 2>"debian/$pkg.shlibdeps.log" || { cat "debian/$pkg.shlibdeps.log" >&2; fail "dpkg-shlibdeps $pkg"; }
  fi
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0r md5sum) >"$root/DEBIAN/md5sums"
  dpkg-gencontrol -p"$pkg" -P"$root" -T"debian/$pkg.substvars" -Vmisc:Depends= -DArchitecture="$arch" -fdebian/files
  chmod 0644 "$root/DEBIAN/"*

  # Its debug symbols, as Debian's automatic -dbgsym packages.
  dbg="debian/$pkg-dbgsym"
  if [ -s "debian/$pkg.build-ids" ]; then
    mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
    ln -s "$pkg" "$dbg/usr/share/doc/$pkg-dbgsym"
    (cd "$dbg" && find usr -type f -print0 | sort -z | xargs -0r md5sum) >"$dbg/DEBIAN/md5sums"
    multiarch_field=""
    grep -q "^Multi-Arch: same" "$root/DEBIAN/control" && multiarch_field="Multi-Arch: same"
    {
      echo "Package: $pkg-dbgsym"
      echo "Source: dormivo"
      echo "Version: $version"
      echo "Auto-Built-Package: debug-symbols"
      echo "Architecture: $arch"
      grep "^Maintainer:" "$root/DEBIAN/control"
      echo "Installed-Size: $(du -k -s --apparent-size "$dbg/usr" | cut -f1)"
      echo "Depends: $pkg (= $version)"
      echo "Section: debug"
      echo "Priority: optional"
      [ -z "$multiarch_field" ] || echo "$multiarch_field"
      echo "Description: debug symbols for $pkg"
      echo "Build-Ids: $(sort "debian/$pkg.build-ids" | tr '\n' ' ' | sed 's/ $//')"
    } >"$dbg/DEBIAN/control"
    chmod 0644 "$dbg/DEBIAN/"*
  fi
done

# One time stamp for every file, then the archives (dpkg-deb sorts their members and takes
# the archives' own time stamps from SOURCE_DATE_EPOCH).
find debian -mindepth 1 -maxdepth 1 -type d -print0 | while IFS= read -r -d '' root; do
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
done
rm -f "$out"/*.deb "$out"/*.ddeb
for entry in "${packages[@]}"; do
  pkg="${entry%%:*}"
  dpkg-deb --root-owner-group -Zxz --build "debian/$pkg" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
  if [ -d "debian/$pkg-dbgsym" ]; then
    dpkg-deb --root-owner-group -Zxz --build "debian/$pkg-dbgsym" "$out/${pkg}-dbgsym_${version}_${arch}.ddeb" >/dev/null
  fi
done
cd "$out"
rm -rf "$work"
ls -1 "$out"/*.deb "$out"/*.ddeb
