#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# How long a first load waits for the disk: bench_host_latency's paired first-load case under
# strace -T, each fsync and fdatasync of a first load timed in the kernel and named by what it
# takes to the disk, in order: the new database's file (the scratch file before its rename),
# the new WAL's header, the folder the WAL was made in, the WAL at each of the logger's two
# settings commits. The checkpoint at the close that follows each load (after the timed part)
# is left out. Prints JSON: the median of each over the loads, and of their sum.
#
#   bench/load_waits.sh BIN_DIR
set -euo pipefail
bin="$1"
out="$(mktemp /tmp/dormivo-strace.XXXXXX)"
trap 'rm -f "$out"' EXIT
strace -f -T -y -qq -e trace=fsync,fdatasync -o "$out" \
  "$bin/bench_host_latency" --benchmark_filter='^BM_FirstLoadPaired' >/dev/null 2>&1
python3 - "$out" <<'PY'
import json, re, statistics, sys
names = ["new database", "new WAL's header", "WAL's folder", "first settings commit", "second settings commit"]
loads, load = [], None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r"(fsync|fdatasync)\(\d+<([^>]*)>\).*<([0-9.]+)>$", line.strip())
    if not m:
        continue
    path, seconds = m.group(2), float(m.group(3))
    if ".new-" in path:  # a first load starts with its scratch file's sync
        load = [seconds]
        loads.append(load)
    elif load is not None and len(load) < len(names) and (path.endswith("-wal") or not path.endswith(".db")):
        load.append(seconds)
whole = [l for l in loads if len(l) == len(names)]
result = {"loads": len(whole)}
for i, name in enumerate(names):
    result[name] = round(statistics.median(l[i] for l in whole) * 1e3, 3)
result["all"] = round(statistics.median(sum(l) for l in whole) * 1e3, 3)
print(json.dumps(result))
PY
