#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Where a log line's time goes: perf record over bench_logger's file line of 16 characters and
# debugger line of 1,024 characters (20 repetitions each), reported by symbol. Prints JSON:
# for each case, the share of the kernel and the user-space symbols above 0.3 %.
#
#   bench/profile_lines.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp -d /tmp/dormivo-perf.XXXXXX)"
trap 'rm -rf "$out"' EXIT
first=1
echo "{"
for c in "file:2:16" "debugger:1:1024"; do
  IFS=: read -r name output chars <<<"$c"
  perf record -q -F 10000 -o "$out/data" "$bin/bench_logger" \
    --benchmark_filter="^BM_Line/output:$output/chars:$chars/ints:0/" --benchmark_repetitions=20 >/dev/null 2>&1
  kernel=$(perf report -i "$out/data" --no-children --sort dso --stdio 2>/dev/null |
           awk '/\[kernel.kallsyms\]/ {gsub("%", "", $1); print $1; exit}')
  [ "$first" = 1 ] || echo ","
  first=0
  printf '  "%s": {"chars": %d, "kernel": %s, "symbols": [' "$name" "$chars" "${kernel:-0}"
  perf report -i "$out/data" --no-children --sort dso,sym --stdio 2>/dev/null |
    awk '$0 ~ /^ +[0-9.]+%/ && $3 == "[.]" {
           share = $1; gsub("%", "", share); if (share + 0 < 0.3) next
           dso = $2; $1 = ""; $2 = ""; $3 = ""; sym = substr($0, 4); gsub(/"/, "", sym)
           printf "%s{\"share\": %s, \"dso\": \"%s\", \"symbol\": \"%s\"}", sep, share, dso, sym; sep = ", " }'
  printf ']}'
done
echo
echo "}"
