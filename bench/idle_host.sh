#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The idle host's cost: dormivo-host started on a device root of its own, with its standard
# input open and silent (--commands), left alone for SECONDS after it settles. Prints JSON:
# the wake-ups of all its threads over that time (voluntary plus involuntary context switches,
# from /proc/<pid>/task/*/status), its thread count and its resident set (VmRSS).
#
#   bench/idle_host.sh BIN_DIR [SECONDS]
set -euo pipefail
bin="$1"
seconds="${2:-20}"
root="$(mktemp -d /tmp/dormivo-idle.XXXXXX)"
trap 'rm -rf "$root"' EXIT
mkfifo "$root/stdin"
DORMIVO_ROOT="$root" "$bin/dormivo-host" --commands <"$root/stdin" >/dev/null 2>"$root/stderr.txt" &
pid=$!
exec 3>"$root/stdin"  # the host's standard input: open, and nothing comes
sleep 2               # load, first start, the monitor thread waiting

switches() {
  local total=0 task n
  for task in /proc/"$pid"/task/*; do
    n=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$task/status" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

before=$(switches)
sleep "$seconds"
after=$(switches)
threads=$(ls /proc/"$pid"/task | wc -l)
rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
exec 3>&-
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
printf '{"seconds": %d, "threads": %d, "wakeups": %d, "rss_kib": %d}\n' "$seconds" "$threads" "$((after - before))" "$rss"
