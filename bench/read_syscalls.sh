#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# System calls per message of ReadMsgQueue on the monitor thread: bench_host_latency's
# sleep-cycle case (the library alone, the reader asleep before each message) under strace,
# the waits and receives counted and divided by the messages written (each write is one
# mq_timedsend). Prints JSON.
#
#   bench/read_syscalls.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp /tmp/dormivo-strace.XXXXXX)"
trap 'rm -f "$out"' EXIT
strace -f -c -o "$out" -e trace=ppoll,poll,mq_timedreceive,mq_timedsend \
  "$bin/bench_host_latency" --benchmark_filter='^BM_TransitionAllocations' >/dev/null 2>&1
awk 'BEGIN {printf "{"} $NF ~ /^(ppoll|mq_timedreceive|mq_timedsend)$/ {
       errors = ($5 ~ /^[0-9]+$/) ? $5 : 0
       printf "%s\"%s\": {\"calls\": %d, \"errors\": %d}", sep, $NF, $4, errors; sep = ", " }
     END {printf "}\n"}' "$out"
