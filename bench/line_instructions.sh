#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Instructions per enabled log line, counted by valgrind's callgrind: a figure that the
# machine's load does not move. Counts what the zone check and the print (LogPrintAtV, as
# TELLIX_LOG makes it, or the older pair SetLogLocation and LogPrintV) execute in user space
# (the system call's own work in the kernel is not counted) for bench_logger's plain lines,
# and prints JSON.
#
#   bench/line_instructions.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp -d /tmp/dormivo-callgrind.XXXXXX)"
trap 'rm -rf "$out"' EXIT
lines=20001  # the bench's 20,000 iterations and the one line that gives the reference bytes
first=1
echo "["
for output in 2 1; do
  for chars in 16 256 1024 2000; do
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" \
      --toggle-collect='IsZoneEnabled*' --toggle-collect='SetLogLocation*' --toggle-collect='LogPrintV*' --toggle-collect='LogPrintAtV*' \
      "$bin/bench_logger" --benchmark_filter="^BM_Line/output:$output/chars:$chars/ints:0/" >/dev/null 2>&1
    total=$(callgrind_annotate "$out/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    name=$([ "$output" = 2 ] && echo file || echo debugger)
    [ "$first" = 1 ] || echo ","
    first=0
    printf '  {"output": "%s", "chars": %d, "instructions": %s}' "$name" "$chars" "$(awk -v t="$total" -v n="$lines" 'BEGIN {print t / n}')"
  done
done
echo
echo "]"
