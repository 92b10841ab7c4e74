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
#   ./build.sh package           build the Debian packages into build/packages/ (dormivo, dormivo-dev)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev
          go-md2man man-db file dpkg-dev valgrind strace python3
          libbenchmark-dev libspdlog-dev clang libclang-rt-14-dev libcli11-dev libsystemd-dev
          librsvg2-bin libsdbus-c++-dev libpulse-dev dbus-daemon python3-dbusmock python3-gi systemd
          pulseaudio
          reuse lintian
          # The bridge's real-player tests: the players, the tone they play, the sound server's
          # Bluetooth module and its command-line client, useradd (VLC runs as a user of its own).
          mpv mpv-mpris vlc-bin vlc-plugin-base playerctl sox pulseaudio-module-bluetooth pulseaudio-utils
          passwd)

install_missing() {
  local missing=() arch
  arch="$(dpkg --print-architecture)"
  for p in "${PACKAGES[@]}"; do
    # Installed for this machine's architecture (or for all): a foreign one does not build.
    dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
      grep -Eq "^install ok installed ($arch|all)\$" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    # Another apt-get may hold the lock for a while: wait for it rather than fail.
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
}

# The armhf preset's own: the cross compiler, the emulator and the armhf -dev package of every
# library the tree links (header-only and architecture-independent ones come from PACKAGES).
ARMHF_PACKAGES=(g++-arm-linux-gnueabihf qemu-user
                libsqlite3-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
                libspdlog-dev:armhf libsdbus-c++-dev:armhf libpulse-dev:armhf libsystemd-dev:armhf)

install_armhf() {
  local sudo="" missing=() p
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "Adding the armhf architecture"
    $sudo dpkg --add-architecture armhf
  fi
  for p in "${ARMHF_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing for armhf: ${missing[*]}"
  # Another apt-get may hold the lock for a while: wait for it rather than fail.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}"
}

build() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}

cmd="${1:-}"
preset="${2:-default}"
case "$cmd" in
  demo)
    install_missing
    build default
    exec build/bin/dormivo-host --demo
    ;;
  test)
    install_missing
    if [ "$preset" = armhf ]; then install_armhf; fi
    build "$preset"
    ctest --preset "$preset" -j "$(nproc)"
    ;;
  build)
    install_missing
    if [ "$preset" = armhf ]; then install_armhf; fi
    build "$preset"
    ;;
  fuzz)
    install_missing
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
    install_missing
    build default
    rm -f build/packages/*.deb
    (cd build && cpack -G DEB)
    ls -1 build/packages/*.deb
    ;;
  bench)
    # Each program's cases run 5 times, interleaved at random, into Google Benchmark's JSON
    # in build/bench-results/; then the idle host, the instruction counts (valgrind), the
    # system calls of a read (strace), the lines' profile (perf, where the kernel allows it),
    # and the charts and tables of docs/performance.md, drawn from those files.
    install_missing
    build default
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
