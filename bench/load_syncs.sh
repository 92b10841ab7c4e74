#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Durable writes of a load: bench_host_latency's load-to-ready cases under strace, the
# fdatasync and fsync calls counted and divided by the loads (100 timed, one untimed first
# load before them). Prints JSON: per load on a new device root and on an existing one.
#
#   bench/load_syncs.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp /tmp/dormivo-strace.XXXXXX)"
trap 'rm -f "$out"' EXIT
count() {
  strace -f -c -o "$out" -e trace=fdatasync,fsync \
    "$bin/bench_host_latency" --benchmark_filter="^BM_LoadToReady/new_root:$1/" >/dev/null 2>&1
  awk '$NF ~ /^(fdatasync|fsync)$/ {s += $4} END {print s + 0}' "$out"
}
new=$(count 1)
existing=$(count 0)
# new root: 101 first loads (the untimed one and 100 timed); existing: 1 first load, 100 later.
awk -v n="$new" -v e="$existing" 'BEGIN {
  first = n / 101; later = (e - first) / 100; if (later < 0) later = 0
  printf "{\"first_load\": %.1f, \"later_load\": %.1f}\n", first, later }'
