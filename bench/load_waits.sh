#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# How long a first load waits for the disk: bench_host_latency's paired first-load case with
# bench/support/SyncTimer.c preloaded, each fsync and fdatasync timed in the process around
# the C library's call and named by what it takes to the disk, in order: the new database's
# file (the scratch file, before its rename), the new WAL's header, the folder the WAL was made
# in, the WAL at each of the logger's two settings commits. The checkpoint at the close that
# follows each load (after the timed part) is left out. Prints JSON: the median of each over
# the first loads, and of their sum; and the same run's medians of a first load and of a load
# on the existing root (the reference), in milliseconds.
#
#   bench/load_waits.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp /tmp/dormivo-syncs.XXXXXX)"
run="$(mktemp /tmp/dormivo-run.XXXXXX)"
trap 'rm -f "$out" "$run"' EXIT
DORMIVO_SYNC_TIMES="$out" LD_PRELOAD="$bin/libbench_sync_timer.so" \
  "$bin/bench_host_latency" --benchmark_filter='^BM_FirstLoadPaired' \
  --benchmark_out="$run" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$out" "$run" <<'PY'
import json, statistics, sys
names = ["new database", "new WAL's header", "WAL's folder", "first settings commit", "second settings commit"]
loads, load = [], None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    call, ns, path = line.rstrip("\n").split(" ", 2)
    seconds = int(ns) / 1e9
    if ".new-" in path:  # a first load starts with its scratch file's sync
        load = [seconds]
        loads.append(load)
    elif load is not None and len(load) < len(names) and not path.endswith(".db"):
        load.append(seconds)
whole = [l for l in loads if len(l) == len(names)]
result = {"loads": len(whole)}
for i, name in enumerate(names):
    result[name] = round(statistics.median(l[i] for l in whole) * 1e3, 3)
result["all"] = round(statistics.median(sum(l) for l in whole) * 1e3, 3)
paired = [b for b in json.load(open(sys.argv[2]))["benchmarks"] if b.get("run_type") == "iteration"][0]
result["first load"] = round(paired["ours_p50_ns"] / 1e6, 3)
result["reference"] = round(paired["ref_p50_ns"] / 1e6, 3)
print(json.dumps(result))
PY
