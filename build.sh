#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Set-up, build and run, on a fresh Debian machine or an existing checkout (safe to run twice).
#
#   ./build.sh demo              install what is missing, build, run the demo (the main job)
#   ./build.sh test [PRESET]     install what is missing, build, run the tests
#                                (PRESET: default, asan, tsan or armhf; each has its own build
#                                folder; armhf cross-builds for 32-bit ARM and runs under qemu-arm)
#   ./build.sh build [PRESET]    install what is missing and build
#   ./build.sh bench             build and run the benchmarks; redraw docs/performance.md's figures
#   ./build.sh fuzz [SECONDS]    build the fuzz targets (clang) and run each for SECONDS (15)
#   ./build.sh package           build the Debian packages into build/packages/ (libdormivo1,
#                                libdormivo-platform1, dormivo, libdormivo-dev, their -dbgsym)
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages by what needs them; each command installs only its own groups.
# Build and run: the libraries, the programs and their man pages (demo, build, package).
BUILD_PACKAGES=(
  build-essential
  cmake
  pkg-config
  libsqlite3-dev
  libsystemd-dev
  libcli11-dev
  libsdbus-c++-dev
  libpulse-dev
  go-md2man
  gzip
  # bash-completion.pc: where the programs' completions are installed.
  bash-completion
)
# The test suite (test, build): GoogleTest, the real programs the tests run, the buses and
# sound server they start, the package checks.
TEST_PACKAGES=(
  libgtest-dev
  libgmock-dev
  sqlite3
  man-db
  file
  dpkg-dev
  python3
  dbus-daemon
  python3-dbusmock
  python3-gi
  systemd
  pulseaudio
  reuse
  lintian
  # A strict XML parser for the timelines.
  libxml2-utils
  # The order of the registry's syncs on a new device root.
  strace
  # The SDK's checks (clang reads the installed headers; glib and GStreamer beside them) and
  # the GStreamer example host (a test source into a fake sink).
  clang
  libgstreamer1.0-dev
  gstreamer1.0-plugins-base
  # The bridge's real-player tests: the players, the tone they play, the sound server's
  # Bluetooth module and its command-line client, useradd (VLC runs as a user of its own).
  mpv
  mpv-mpris
  vlc-bin
  vlc-plugin-base
  playerctl
  sox
  pulseaudio-module-bluetooth
  pulseaudio-utils
  passwd
)
# The benchmarks and their figures (bench).
BENCH_PACKAGES=(
  libbenchmark-dev
  libspdlog-dev
  valgrind
  strace
  python3
  librsvg2-bin
)
# The fuzz targets (fuzz).
FUZZ_PACKAGES=(
  clang
  libclang-rt-14-dev
)
# The Debian packages and their check (package).
PACKAGE_PACKAGES=(
  dpkg-dev
  file
  lintian
)

# apt-get as root: directly, through sudo where it exists, or else the exact command to run
# and exit 1. Every call waits for the package lock (another apt may hold it for a while, as
# a new machine's first automatic upgrade does) rather than fail.
apt_get() {
  local apt=(apt-get -o DPkg::Lock::Timeout=600)
  if [ "$(id -u)" -eq 0 ]; then
    env DEBIAN_FRONTEND=noninteractive "${apt[@]}" "$@"
  elif command -v sudo >/dev/null; then
    sudo env DEBIAN_FRONTEND=noninteractive "${apt[@]}" "$@"
  else
    echo "build.sh: installing packages needs root, and there is no sudo; as root, run:" >&2
    echo "  ${apt[*]} update && ${apt[*]} install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
}

# Installs what is missing of the named groups: install_missing BUILD TEST ...
install_missing() {
  local missing=() arch group p
  arch="$(dpkg --print-architecture)"
  for group in "$@"; do
    # A new reference for each group: assigning to a bound one would write into the list.
    unset -n list
    local -n list="${group}_PACKAGES"
    for p in "${list[@]}"; do
      # Installed for this machine's architecture (or for all): a foreign one does not build.
      dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
        grep -Eq "^install ok installed ($arch|all)\$" || missing+=("$p")
    done
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "Installing: ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# The armhf preset's own: the cross compiler, the emulator and the armhf -dev package of every
# library the tree links (header-only and architecture-independent ones come from PACKAGES).
ARMHF_PACKAGES=(g++-arm-linux-gnueabihf qemu-user
                libsqlite3-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
                libspdlog-dev:armhf libsdbus-c++-dev:armhf libpulse-dev:armhf libsystemd-dev:armhf)

install_armhf() {
  local missing=() p
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "Adding the armhf architecture"
    if [ "$(id -u)" -eq 0 ]; then
      dpkg --add-architecture armhf
    elif command -v sudo >/dev/null; then
      sudo dpkg --add-architecture armhf
    else
      echo "build.sh: the armhf build needs root to add the architecture; as root, run:" >&2
      echo "  dpkg --add-architecture armhf" >&2
      exit 1
    fi
  fi
  for p in "${ARMHF_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing for armhf: ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# build PRESET [CMAKE-ARGUMENTS]: configure (the arguments say which parts) and build.
build() {
  local preset="$1"
  shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
# The parts each command builds: the libraries and programs; with the tests; with the benchmarks.
PROGRAMS_ONLY=(-DBUILD_TESTING=OFF)
WITH_TESTS=(-DBUILD_TESTING=ON -DDORMIVO_BUILD_BENCH=OFF)
WITH_BENCH=(-DBUILD_TESTING=ON -DDORMIVO_BUILD_BENCH=ON)

cmd="${1:-}"
preset="${2:-default}"
case "$cmd" in
  demo)
    install_missing BUILD
    build default "${PROGRAMS_ONLY[@]}"
    exec build/bin/dormivo-host --demo
    ;;
  test)
    install_missing BUILD TEST
    if [ "$preset" = armhf ]; then install_armhf; fi
    build "$preset" "${WITH_TESTS[@]}"
    ctest --preset "$preset" -j "$(nproc)"
    ;;
  build)
    install_missing BUILD TEST
    if [ "$preset" = armhf ]; then install_armhf; fi
    build "$preset" "${WITH_TESTS[@]}"
    ;;
  fuzz)
    install_missing BUILD FUZZ
    build fuzz
    seconds="${2:-15}"
    for target in build-fuzz/bin/fuzz_*; do
      name="$(basename "$target")"; name="${name#fuzz_}"
      work="$(mktemp -d)"
      echo "== fuzz_$name for ${seconds}s"
      rc=0
      "$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
        "$work" "tests/fuzz/corpus/$name" >"$work.log" 2>&1 || rc=$?
      grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Test unit written" "$work.log" || true
      [ "$rc" -eq 0 ] || tail -n 40 "$work.log"
      rm -f "$work.log"
      rm -rf "$work"
      [ "$rc" -eq 0 ] || { echo "fuzz_$name failed ($rc)"; exit 1; }
    done
    ;;
  package)
    install_missing BUILD PACKAGE
    build default "${PROGRAMS_ONLY[@]}"
    # Time stamps from the last commit: two runs over one tree give the same bytes.
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || dpkg-parsechangelog -l cmake/debian/changelog -STimestamp)"
    export SOURCE_DATE_EPOCH
    bash cmake/debian/make-debs.sh build build/packages
    ;;
  bench)
    # Each program's cases run 5 times, interleaved at random, into Google Benchmark's JSON
    # in build/bench-results/; then the idle host, the instruction counts (valgrind), the
    # system calls of a read (strace), the lines' profile (perf, where the kernel allows it),
    # and the charts and tables of docs/performance.md, drawn from those files.
    install_missing BUILD TEST BENCH
    build default "${WITH_BENCH[@]}"
    mkdir -p build/bench-results
    for b in build/bin/bench_*; do
      "$b" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_out="build/bench-results/$(basename "$b").json" --benchmark_out_format=json
    done
    bench/idle_host.sh build/bin 20 >build/bench-results/idle_host.json
    if command -v valgrind >/dev/null; then
      bench/line_instructions.sh build/bin >build/bench-results/line_instructions.json
    fi
    if command -v strace >/dev/null; then
      bench/read_syscalls.sh build/bin >build/bench-results/read_syscalls.json
      bench/load_syncs.sh build/bin >build/bench-results/load_syncs.json
      bench/load_waits.sh build/bin >build/bench-results/load_waits.json
    fi
    if perf record -q -o /dev/null true >/dev/null 2>&1; then
      bench/profile_lines.sh build/bin >build/bench-results/profile_lines.json
    fi
    python3 bench/charts.py build/bench-results docs
    ;;
  *)
    # The comment block at the top, however long it grows.
    awk 'NR > 1 && /^# SPDX-/ { next } NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 2
    ;;
esac
