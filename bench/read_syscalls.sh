#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# System calls per message of ReadMsgQueue on the monitor thread: bench_host_latency's
# sleep-cycle case (the library alone, the reader asleep before each message) under strace,
# the reading thread's waits (poll, or ppoll in older builds) and receives counted and
# divided by the messages written (each write is one mq_timedsend). Prints JSON.
#
#   bench/read_syscalls.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp /tmp/dormivo-strace.XXXXXX)"
trap 'rm -f "$out"' EXIT
strace -f -o "$out" -e trace=ppoll,poll,mq_timedreceive,mq_timedsend \
  "$bin/bench_host_latency" --benchmark_filter='^BM_TransitionAllocations' >/dev/null 2>&1
# Only the reading thread's waits count (the one that receives): the registry's notification
# thread polls too. A call cut in two by another thread's line is counted at its start; its
# result is on its "resumed" line.
awk '
  { tid = $1; line = $0; sub(/^[0-9]+ +/, "", line) }  # strace pads the thread id
  line ~ /^<\.\.\. [a-z_]+ resumed>/ { split(line, w, " "); if (line ~ /= -1 /) errors[tid, w[2]]++; next }
  match(line, /^(poll|ppoll|mq_timedreceive|mq_timedsend)\(/) {
    name = substr(line, 1, RLENGTH - 1)
    calls[tid, name]++
    if (name == "mq_timedreceive") readers[tid] = 1
    if (line ~ /= -1 /) errors[tid, name]++
  }
  END {
    split("poll ppoll mq_timedreceive mq_timedsend", names, " ")
    printf "{"
    for (i = 1; i <= 4; i++) {
      n = names[i]; c = 0; e = 0
      for (key in calls) {
        split(key, part, SUBSEP)
        if (part[2] != n || (n != "mq_timedsend" && !(part[1] in readers))) continue
        c += calls[key]; e += errors[key]
      }
      if (c == 0) continue
      printf "%s\"%s\": {\"calls\": %d, \"errors\": %d}", sep, n, c, e; sep = ", "
    }
    printf "}\n"
  }' "$out"
