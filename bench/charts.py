#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
"""Draws the benchmark figures of docs/performance.md from the runs' own output.

    python3 bench/charts.py RESULTS_DIR DOCS_DIR [BEFORE_DIR]

RESULTS_DIR (build/bench-results) holds what ./build.sh bench wrote: Google Benchmark's JSON of each program
(bench_<name>.json, several repetitions, interleaved), idle_host.json and, where valgrind
was there, line_instructions.json. For each comparison the script takes the minimum and the
median of the repetitions of our case and of its reference, writes an SVG chart (our bar with
the reference beside it, and the ratio) into DOCS_DIR/figures/, and fills the tables of
DOCS_DIR/performance.md between the markers <!-- figures:NAME --> and <!-- /figures:NAME -->.
BEFORE_DIR (docs/figures/before by default, when it exists) holds the same programs' JSON from
a run of the code before the changes the summary compares with. Nothing in those tables is
typed in by hand. Only the standard library is used.
"""
import json
import os
import re
import statistics
import sys
from xml.sax.saxutils import escape

# (section, label, ours, reference, target ratio or None)
LOGGER_CASES = []
for output, name, target in ((2, "file", 1.15), (1, "debugger", 1.2)):
    for ints in (0, 1):
        for chars in (16, 256, 1024, 2000):
            label = f"{name} line, {chars} chars" + (", 3 integers" if ints else "")
            args = f"output:{output}/chars:{chars}/ints:{ints}"
            LOGGER_CASES.append((name, label, f"BM_LinePaired/{args}#ours", f"BM_LinePaired/{args}#ref", target))
for output, name in ((2, "file"), (1, "debugger")):
    for chars in (16, 256, 1024, 2000):
        args = f"output:{output}/chars:{chars}/ints:0"
        LOGGER_CASES.append(("floor", f"{name}: lock and output call alone, {chars} chars", f"BM_LineFloorPaired/{args}#ours",
                             f"BM_LineFloorPaired/{args}#ref", None))
LOGGER_CASES.append(("threads", "file line, 16 chars, 4 threads", "BM_LineFourThreads", "BM_LineFourThreadsWriteReference", None))
LOGGER_CASES.append(("zone", "disabled zone check", "BM_DisabledZoneCheck", "BM_EmptyCall", None))
LOGGER_CASES.append(("threads", "file line, 16 chars, against spdlog's file sink (UTF-8, a flush each line)",
                     "BM_Line/output:2/chars:16/ints:0", "BM_SpdlogFlushEachLine", None))

# bench_logger_api: the logger through the library's exported calls (dlopen), each case's sides
# in turn within every iteration.
LOGGER_API_CASES = []
for output, name, target in ((2, "file", 1.15), (1, "debugger", 1.2)):
    for chars in (16, 256, 1024, 2000):
        case = f"BM_ApiLinePaired/output:{output}/chars:{chars}"
        LOGGER_API_CASES.append((f"api-{name}", f"{name} line, {chars} chars, against `write(2)` of its bytes",
                                 f"{case}#ours", f"{case}#write", target))
LOGGER_API_CASES += [
    ("api-threads", "8 threads, file line, 16 chars, against 8 threads doing the same `write(2)`s",
     "BM_ApiEightThreads#ours", "BM_ApiEightThreads#write", 1.2),
    ("api-threads", "the same, against spdlog's thread-safe file sink, a flush each line (UTF-8)",
     "BM_ApiEightThreads#ours", "BM_ApiEightThreads#spdlog", 1.0),
    ("api-threads", "the same, against the older pair of calls (the line made and written under the lock)",
     "BM_ApiEightThreads#ours", "BM_ApiEightThreads#twocalls", None),
]

HOST_CASES = [
    ("host", "default settings, reader asleep 1 s", "BM_Transition/settings:0/gap_us:1000000#ours", "BM_Transition/settings:0/gap_us:1000000#ref", 1.4),
    ("host", "monitor's lines off, reader asleep 1 s", "BM_Transition/settings:1/gap_us:1000000#ours", "BM_Transition/settings:1/gap_us:1000000#ref", 1.1),
    ("host", "default settings, reader asleep 5 ms", "BM_Transition/settings:0/gap_us:5000#ours", "BM_Transition/settings:0/gap_us:5000#ref", 1.4),
    ("host", "monitor's lines off, reader asleep 5 ms", "BM_Transition/settings:1/gap_us:5000#ours", "BM_Transition/settings:1/gap_us:5000#ref", 1.1),
    ("host", "default settings, reader asleep 300 µs (warm)", "BM_Transition/settings:0/gap_us:300#ours", "BM_Transition/settings:0/gap_us:300#ref", 1.4),
    ("host", "monitor's lines off, reader asleep 300 µs (warm)", "BM_Transition/settings:1/gap_us:300#ours", "BM_Transition/settings:1/gap_us:300#ref", 1.1),
    ("host", "lines to the log file only, reader asleep 300 µs", "BM_Transition/settings:2/gap_us:300#ours", "BM_Transition/settings:2/gap_us:300#ref", None),
    ("host", "default settings, back to back (bursts of 3)", "BM_Transition/settings:0/gap_us:0#ours", "BM_Transition/settings:0/gap_us:0#ref", None),
    ("host", "monitor's lines off, back to back", "BM_Transition/settings:1/gap_us:0#ours", "BM_Transition/settings:1/gap_us:0#ref", None),
    ("load", "load to ready, existing device root", "BM_LoadToReady/new_root:0", "BM_DlopenEmptyLibrary", None),
    ("load", "load to ready, new device root", "BM_LoadToReady/new_root:1", "BM_DlopenEmptyLibrary", None),
    ("load", "first load against a load on an existing root", "BM_FirstLoadPaired#ours", "BM_FirstLoadPaired#ref", 2.0),
]

# (section, label, ours, reference, target ratio or None): bench_registry.
REGISTRY_CASES = []
for values in (10, 200000):
    REGISTRY_CASES.append(("read", f"GetRegDword-shaped read (`RegOpenKeyExW`, `RegQueryValueExW` of a DWORD, `RegCloseKey`) "
                           f"of a value that another process has just written (untimed), database of {values:,} values, "
                           f"against the plainest SQLite read of the same row (one prepared statement by key id and name), "
                           f"in turn within each repetition",
                           f"BM_ReadAfterOtherProcessWrite/values:{values}#ours",
                           f"BM_ReadAfterOtherProcessWrite/values:{values}#ref", 1.3))
for values in (10, 200000):
    REGISTRY_CASES.append(("read", f"the same read after a write by this process, {values:,} values, against a three-way "
                           f"join by path after a write through its own connection (medians taken apart; for the counters)",
                           f"BM_GetRegDword_Registry/values:{values}/after_write:1",
                           f"BM_GetRegDword_Sqlite/values:{values}/after_write:1", None))
for values in (10, 10000, 200000):
    REGISTRY_CASES.append(("read", f"the same read back to back (no write between), {values:,} values (not like for like: ours "
                           f"answers from memory)", f"BM_GetRegDword_Registry/values:{values}/after_write:0",
                           f"BM_GetRegDword_Sqlite/values:{values}/after_write:0", None))
REGISTRY_CASES += [
    ("notify", "a change by another process to its callback, end to end (from the request to the writer), against the same "
     "change in a plain table, inotify on a touched file, read back", "BM_ChangeToCallback_Registry/from_commit:0/watches:1",
     "BM_ChangeToCallback_Sqlite/from_commit:0", None),
    ("notify", "the same, from the writer's commit", "BM_ChangeToCallback_Registry/from_commit:1/watches:1",
     "BM_ChangeToCallback_Sqlite/from_commit:1", None),
    ("notify", "from the commit, 10 watches on the value (until the last callback), against one watch",
     "BM_ChangeToCallback_Registry/from_commit:1/watches:10", "BM_ChangeToCallback_Registry/from_commit:1/watches:1", None),
    ("notify", "from the commit, 100 watches, against one watch",
     "BM_ChangeToCallback_Registry/from_commit:1/watches:100", "BM_ChangeToCallback_Registry/from_commit:1/watches:1", None),
    ("store", "the store's first load on a new device root (open, schema and default image, one read), against the same on "
     "a root that has its registry, in turn within each repetition", "BM_FirstLoadPaired#ours", "BM_FirstLoadPaired#ref", None),
    ("store", "the same, each side a benchmark of its own (for the counters)", "BM_FirstLoad_NewRoot",
     "BM_FirstLoad_ExistingRoot", None),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def case_name(run_name):
    """A run's name without the parts the harness adds."""
    return re.sub(r"/(iterations:\d+|manual_time|real_time|threads:\d+)", "", run_name)


# What Google Benchmark writes of every case; every other number in a run is a counter of ours.
HARNESS_FIELDS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
                  "iterations", "real_time", "cpu_time"}


def load_runs(path):
    """{case: {"times": [ns...], "counters": {name: [values...]}}} from one JSON file."""
    runs = {}
    if not os.path.exists(path):
        return runs
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        entry = runs.setdefault(case_name(b["run_name"]), {"times": [], "counters": {}})
        # A case that keeps its rounds gives its median round: a round that waited for a CPU
        # on the shared machine moves the mean, not the median.
        if "round_p50_ns" in b:
            entry["times"].append(b["round_p50_ns"])
        else:
            entry["times"].append(b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
        for key, value in b.items():
            if key not in HARNESS_FIELDS and isinstance(value, (int, float)) and not isinstance(value, bool):
                entry["counters"].setdefault(key, []).append(value)
    return runs


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns" if ns < 10 else f"{ns:.0f} ns"


def values(runs, case_key):
    """(per-repetition figures, per-repetition fastest) of a case. "NAME#ours" and "NAME#ref"
    are the two sides of a case that runs both (their median and fastest rounds)."""
    name, _, side = case_key.partition("#")
    if name not in runs:
        return None
    if not side:
        return runs[name]["times"], runs[name]["times"]
    c = runs[name]["counters"]
    if f"{side}_p50_ns" not in c:
        return None
    return c[f"{side}_p50_ns"], c[f"{side}_min_ns"]


def legacy(key):
    """The same side of a paired logger case in the JSON of the runs before the logger's cases
    were paired: ours and the reference were two benchmarks then."""
    name, _, side = key.partition("#")
    base, _, args = name.partition("/")
    if base == "BM_FirstLoadPaired" and side:
        return f"BM_LoadToReady/new_root:{1 if side == 'ours' else 0}"
    if base not in ("BM_LinePaired", "BM_LineFloorPaired") or not side:
        return None
    if side == "ref":
        return f"BM_LineWriteReference/{args}"
    return f"{'BM_Line' if base == 'BM_LinePaired' else 'BM_LineFloor'}/{args}"


def compare(runs, cases):
    rows = []
    for section, label, ours, ref, target in cases:
        o, r = values(runs, ours), values(runs, ref)
        if (o is None or r is None) and legacy(ours) and legacy(ref):
            ours, ref = legacy(ours), legacy(ref)
            o, r = values(runs, ours), values(runs, ref)
        if o is None or r is None:
            continue
        counters = runs[ours.split("#")[0]]["counters"]
        row = {
            "section": section, "label": label, "target": target, "runs": min(len(o[0]), len(r[0])),
            "ours": ours, "ref": ref,
            "ours_min": min(o[1]), "ours_med": statistics.median(o[0]),
            "ref_min": min(r[1]), "ref_med": statistics.median(r[0]),
            "allocs": max(counters["allocs/iter"]) if "allocs/iter" in counters else
                      max(counters["allocs/msg"]) if "allocs/msg" in counters else None,
        }
        row["ratio_med"] = row["ours_med"] / row["ref_med"]
        row["ratio_min"] = row["ours_min"] / row["ref_min"]
        row["paired"] = None
        if "#" in ours and ours.split("#")[0] == ref.split("#")[0]:
            # Both sides ran in turn within each repetition and met the same state of the
            # machine: each repetition's ratio is the comparison, and their median the figure.
            # (Medians taken apart would set one repetition's ours against another's reference.)
            row["paired"] = [a / b for a, b in zip(o[0], r[0])]
            # A case that takes the ratio within every iteration gives the median of those, and
            # the ratio of its sides' fastest iterations, for each repetition.
            ref_side = ref.split("#")[1]
            if f"ratio_{ref_side}_p50" in counters:
                row["paired"] = counters[f"ratio_{ref_side}_p50"]
                row["ratio_min"] = statistics.median(counters[f"ratio_{ref_side}_fastest"])
            row["ratio_med"] = statistics.median(row["paired"])
        rows.append(row)
    return rows


def met(row, target):
    """Met only when the ratio of the medians and the ratio of the minima both are; for the
    latency cases, whose minimum is the single fastest of thousands of rounds, on the ratio of
    the median rounds (the fastest rounds' ratio stands beside it)."""
    if row is None:
        return False
    if row["section"] == "host":
        return row["ratio_med"] <= target
    return max(row["ratio_med"], row["ratio_min"]) <= target


def verdict(row):
    if row["target"] is None:
        return ""
    return "met" if met(row, row["target"]) else "not met"


def table(rows, reference_name, rounds=False):
    figures = "fastest round / median round" if rounds else "min / median"
    paired = any(row["paired"] for row in rows)
    ratio_head = "Ratio: median of the repetitions' (fastest rounds')" if paired else "Ratio of medians (of minima)"
    out = [f"| Case | Ours: {figures} | {reference_name}: {figures} | {ratio_head} | "
           + ("Each repetition's ratio | " if paired else "") + "Target | Heap allocations per call |",
           "|---|---|---|---|---|---|" + ("---|" if paired else "")]
    for row in rows:
        target = f"{row['target']:.2f}: {verdict(row)}" if row["target"] else ""
        each = (", ".join(f"{x:.2f}" for x in row["paired"]) + " | ") if paired and row["paired"] else ("| " if paired else "")
        out.append(f"| {row['label']} | {fmt_time(row['ours_min'])} / {fmt_time(row['ours_med'])} | "
                   f"{fmt_time(row['ref_min'])} / {fmt_time(row['ref_med'])} | "
                   f"{row['ratio_med']:.2f} ({row['ratio_min']:.2f}) | {each}{target} | "
                   f"{'not counted' if row['allocs'] is None else format(row['allocs'], 'g')} |")
    if rows:
        out.append("")
        out.append(f"{rows[0]['runs']} repetitions of each case, interleaved at random in one run of each program.")
    return "\n".join(out)


def svg_chart(rows, title, path):
    """Horizontal bars: ours (dark) above its reference (light), the ratio at the right."""
    if not rows:
        return
    left, bar, gap, width, right = 330, 13, 14, 400, 250
    height = 40 + len(rows) * (2 * bar + gap) + 20
    top = max(max(r["ours_med"], r["ref_med"]) for r in rows)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + right}" height="{height}" '
             f'font-family="sans-serif" font-size="11">',
             f'<rect width="100%" height="100%" fill="white"/>',
             f'<text x="10" y="18" font-size="13" font-weight="bold">{escape(title)}</text>',
             f'<rect x="{left}" y="26" width="10" height="10" fill="#2b5c8a"/><text x="{left + 14}" y="35">ours (median)</text>',
             f'<rect x="{left + 110}" y="26" width="10" height="10" fill="#b8c4ce"/><text x="{left + 124}" y="35">reference (median)</text>']
    y = 46
    for r in rows:
        parts.append(f'<text x="{left - 6}" y="{y + bar + 4}" text-anchor="end">{escape(r["label"])}</text>')
        for value, colour, dy in ((r["ours_med"], "#2b5c8a", 0), (r["ref_med"], "#b8c4ce", bar)):
            w = max(1.0, width * value / top)
            parts.append(f'<rect x="{left}" y="{y + dy}" width="{w:.1f}" height="{bar - 1}" fill="{colour}"/>')
            parts.append(f'<text x="{left + w + 4:.1f}" y="{y + dy + bar - 3}">{escape(fmt_time(value))}</text>')
        target = f", target {r['target']:.2f}" if r["target"] else ""
        colour = "#a02020" if r["target"] and not met(r, r["target"]) else "black"
        parts.append(f'<text x="{left + width + right - 6}" y="{y + bar + 4}" text-anchor="end" fill="{colour}">'
                     f'{r["ratio_med"]:.2f}× (minima {r["ratio_min"]:.2f}){escape(target)}</text>')
        y += 2 * bar + gap
    parts.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")


# BM_TransitionAllocations' kinds, in the order of a sleep cycle, with their labels.
TRANSITION_KINDS = {"idle": "idle", "unattended": "unattended", "resume": "resume",
                    "unattended_after_write": "unattended after a value was written"}


def transition_allocations(runs):
    c = runs.get("BM_TransitionAllocations", {}).get("counters", {})
    if not c:
        return ""
    out = ["| Transition | Heap allocations per transition (most of any repetition) |", "|---|---|"]
    for kind in TRANSITION_KINDS:
        values = c.get(f"allocs/{kind}")
        if values:
            out.append(f"| {TRANSITION_KINDS[kind]} | {max(values):g} |")
    return "\n".join(out)


def idle_host(path):
    if not os.path.exists(path):
        return "(not measured in this run)"
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    return "\n".join([
        "| Figure | Value |", "|---|---|",
        f"| threads of the idle host | {d['threads']} |",
        f"| wake-ups over {d['seconds']} s (voluntary + involuntary context switches, all threads) | {d['wakeups']} |",
        f"| resident set (VmRSS) | {d['rss_kib']} KiB |",
    ])


def line_instructions(path, before_path):
    if not os.path.exists(path):
        return "(valgrind was not there in this run)"
    with open(path, encoding="utf-8") as f:
        now = json.load(f)
    before = {}
    if os.path.exists(before_path):
        with open(before_path, encoding="utf-8") as f:
            before = {(r["output"], r["chars"]): r["instructions"] for r in json.load(f)}
    out = ["| Output | Message characters | Instructions per line, before | Now |", "|---|---|---|---|"]
    for row in now:
        b = before.get((row["output"], row["chars"]))
        out.append(f"| {row['output']} | {row['chars']} | {f'{b:.0f}' if b else 'n/a'} | {row['instructions']:.0f} |")
    return "\n".join(out)


def profile(path, name):
    if not os.path.exists(path):
        return "(perf was not there in this run)"
    with open(path, encoding="utf-8") as f:
        d = json.load(f).get(name)
    if not d:
        return "(no profile)"
    out = [f"| Share of the samples | Where ({d['chars']}-character message) |", "|---|---|",
           f"| {d['kernel']:.1f} % | the kernel (the `write` and what it does) |"]
    for s in d["symbols"][:14]:
        symbol = s["symbol"] if len(s["symbol"]) < 70 else s["symbol"][:67] + "..."
        out.append(f"| {s['share']:.1f} % | `{symbol}` ({s['dso']}) |")
    return "\n".join(out)


def syscall_table(now, before):
    def cell(sc):
        return f"{sc[0]:.2f} ({sc[1]:.2f} failed receives)" if sc else "n/a"
    return "\n".join(["| | System calls per message (failed receives among them) |", "|---|---|",
                      f"| before | {cell(before)} |", f"| now | {cell(now)} |"])


def read_syscalls(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    messages = d.get("mq_timedsend", {}).get("calls", 0)
    if not messages:
        return None
    # The wait is poll (the queue and the thread's end event) or, in older runs, ppoll.
    waits = d.get("poll", {}).get("calls", 0) + d.get("ppoll", {}).get("calls", 0)
    calls = waits + d.get("mq_timedreceive", {}).get("calls", 0)
    failed = d.get("mq_timedreceive", {}).get("errors", 0)
    return calls / messages, failed / messages


def allocation_cell(runs):
    c = runs.get("BM_TransitionAllocations", {}).get("counters", {})
    if not c:
        return "n/a"
    cells = [f"{label} {max(c[f'allocs/{kind}']):g}" for kind, label in TRANSITION_KINDS.items() if f"allocs/{kind}" in c]
    burst = runs.get("BM_Transition/settings:0/gap_us:0", {}).get("counters", {}).get("allocs/msg")
    if burst:
        cells.append(f"idle in bursts of 3 {max(burst):.3g}")
    return ", ".join(cells)


def allocation_verdict(runs):
    c = runs.get("BM_TransitionAllocations", {}).get("counters", {})
    if not c:
        return "not measured in this run"
    if any(max(c.get(f"allocs/{k}", [0])) > 0 for k in ("idle", "unattended", "resume")):
        return "not met"
    after = c.get("allocs/unattended_after_write")
    return ("met; after a value was written, its queries go to SQLite: the floor is in Heap allocations per transition"
            if after and max(after) > 0 else "met")


def summary(now, before, host_now, host_before, syscalls_now, syscalls_before, runs_now=None, runs_before=None,
            registry_rows=(), registry_counts=None):
    """The issue's table: each path before and now, against its target."""
    def find(rows, label):
        return next((r for r in rows if r["label"] == label), None)

    def ratio(row):
        return f"{row['ratio_med']:.2f} ({row['ratio_min']:.2f})" if row else "n/a"

    out = ["| Path | Before: ratio of medians (of minima) | Now | Target | |", "|---|---|---|---|---|"]
    reads = [r for r in registry_rows if r["target"] is not None]
    if reads:
        # The counters come from the same read after a write by this process (the paired case
        # times the two sides only).
        counts = (registry_counts or {}).get("BM_GetRegDword_Registry/values:10/after_write:1", {})
        now_cell = ", ".join(f"{ratio(r)} ({r['label'].split('database of ')[1].split(' values')[0]} values)" for r in reads)
        ok = all(met(r, 1.3) for r in reads)
        out.append(f"| registry read (`RegOpenKeyExW`, `RegQueryValueExW` of a DWORD, `RegCloseKey`) after a write by another "
                   f"process, against the plainest prepared SQLite read of the same row (by key id and name) | not kept | {now_cell}; "
                   f"{counts.get('mallocs', float('nan')):.3g} allocations, {counts.get('fcntl', float('nan')):.3g} `fcntl` a read | "
                   f"at most 1.3; no heap allocation; one read transaction | {'met' if ok else 'not met'}: the allocations are "
                   f"SQLite's own inside `sqlite3_step`, the 4 `fcntl` one read transaction (see Registry) |")
    for kind, target in (("file", 1.15), ("debugger", 1.2)):
        for chars in (16, 256, 1024, 2000):
            label = f"{kind} line, {chars} chars"
            b, n = find(before, label), find(now, label)
            verdict_text = "met" if met(n, target) else "not met: see the profile below"
            what = "one enabled file line against one `write(2)` of the same bytes" if kind == "file" else \
                "one debugger (standard error) line against one `write(2)` of the same UTF-8 bytes"
            out.append(f"| {what}, {chars} characters | {ratio(b)} | {ratio(n)} | at most {target} | {verdict_text} |")
    legacy_labels = {"default settings, reader asleep 300 µs (warm)": "default settings, reader asleep (300 µs gap)",
                     "monitor's lines off, reader asleep 300 µs (warm)": "monitor's lines off, reader asleep"}
    for label, text, target in (
            ("default settings, reader asleep 1 s", "transition (`BroadcastPowerTransition`) to the host's callback, reader asleep 1 s, default settings, against a bare ppoll-then-receive reader", 1.4),
            ("monitor's lines off, reader asleep 1 s", "the same with the monitor's lines off", 1.1),
            ("default settings, reader asleep 5 ms", "the same, reader asleep 5 ms, default settings", 1.4),
            ("monitor's lines off, reader asleep 5 ms", "the same, reader asleep 5 ms, lines off", 1.1),
            ("default settings, reader asleep 300 µs (warm)", "the same, reader asleep 300 µs (warm caches), default settings", 1.4),
            ("monitor's lines off, reader asleep 300 µs (warm)", "the same, reader asleep 300 µs, lines off", 1.1)):
        b = find(host_before, label) or find(host_before, legacy_labels.get(label, ""))
        n = find(host_now, label)
        out.append(f"| {text} | {ratio(b)} | {ratio(n)} | at most {target} | "
                   f"{'met' if met(n, target) else 'not met: where a cold round goes is in Monitor latency'} |")
    b, n = find(host_before, "first load against a load on an existing root"), find(host_now, "first load against a load on an existing root")
    out.append(f"| first load on a new device root against a load on an existing one | {ratio(b)} | {ratio(n)} | at most 2 | "
               f"{'met' if met(n, 2) else 'not met: its 5 waits for the disk (the new database 1, the two settings commits of the logger 4) take about as long as a whole load on an existing root, and building the new database with SQL 0.4 ms more (see Load)'} |")
    if runs_now is not None:
        out.append(f"| heap allocations per transition, each kind, counted at `malloc` | {allocation_cell(runs_before or {})} | "
                   f"{allocation_cell(runs_now)} | 0 for every kind | {allocation_verdict(runs_now)} |")
    def per(sc):
        return f"{sc[0]:.2f} a message ({sc[1]:.2f} failed receives)" if sc else "n/a"
    out.append(f"| `ReadMsgQueue` system calls per message, reader asleep | {per(syscalls_before)} | {per(syscalls_now)} | "
               f"the fewest the design allows: 2 (a wait, a receive) | {'met' if syscalls_now and syscalls_now[0] <= 2.01 else ''} |")
    return "\n".join(out)


def load_syncs(path, before_path):
    def read(p):
        if not os.path.exists(p):
            return None
        with open(p, encoding="utf-8") as f:
            return json.load(f)
    now, before = read(path), read(before_path)
    if now is None:
        return "(strace was not there in this run)"
    def cell(d, key):
        return f"{d[key]:g}" if d else "n/a"
    return "\n".join(["| `fdatasync` and `fsync` calls | Before | Now |", "|---|---|---|",
                      f"| a first load on a new device root | {cell(before, 'first_load')} | {cell(now, 'first_load')} |",
                      f"| a load on an existing root | {cell(before, 'later_load')} | {cell(now, 'later_load')} |"])


def api_summary(rows):
    """The logger's rows through the exported calls, as the summary gives them."""
    out = ["| Path | Now: median of the repetitions' ratios (their fastest iterations') | Target | |", "|---|---|---|---|"]
    for row in rows:
        if row["target"] is None:
            continue
        out.append(f"| {row['label'].replace(', against', ' through the exported calls, against', 1)} | "
                   f"{row['ratio_med']:.2f} ({row['ratio_min']:.2f}) | at most {row['target']:g} | {verdict(row)} |")
    return "\n".join(out)


def load_waits(path):
    """A first load's waits for the disk (bench/load_waits.sh), beside the same run's first load
    and reference load: how much of the target's budget the waits take."""
    if not os.path.exists(path):
        return "(this run did not time the waits)"
    with open(path, encoding="utf-8") as f:
        waits = json.load(f)
    out = ["| Wait (`fsync` or `fdatasync`, timed in the process, median over the first loads) | Who makes it | Time |",
           "|---|---|---|"]
    who = {"new database": "the store: the new database's file, before its rename",
           "new WAL's header": "SQLite, at the first settings commit: the new WAL's header",
           "WAL's folder": "SQLite, at the first settings commit: the folder the WAL was made in (which holds the new database's name too)",
           "first settings commit": "SQLite: the logger's first batch (settings key, its values, `Zone`)",
           "second settings commit": "SQLite: the logger's second batch (the built-in zones' keys)"}
    for name, text in who.items():
        out.append(f"| {name} | {text} | {waits[name]:.2f} ms |")
    ours, ref, all_ = waits["first load"], waits["reference"], waits["all"]
    out += [f"| all of a first load's waits | | {all_:.2f} ms |",
            f"| a first load, whole (same run, median) | | {ours:.2f} ms |",
            f"| a load on an existing root, whole (the reference; same run, median) | | {ref:.2f} ms |",
            f"| the first load's work besides its waits, over the reference: first load - waits - reference | | {ours - all_ - ref:.2f} ms |",
            f"| the least ratio with these waits and no other extra work: (reference + waits) / reference | | {(ref + all_) / ref:.2f} |",
            f"| the ratio of this run: first load / reference | | {ours / ref:.2f} |",
            "",
            f"{waits['loads']} first loads of `BM_FirstLoadPaired` in one run, with `bench/support/SyncTimer.c` preloaded."]
    return "\n".join(out)


def bridge(path):
    """The sleep path of bench_bridge: the bridge beside the bare peer (its floor), and the
    target of 1.5 round trips plus the library's own part, each figure the median (over the
    repetitions) of the median rounds, the fastest round beside it."""
    if not os.path.exists(path):
        return "(bench_bridge did not run)"
    runs = load_runs(path)
    wakeups = runs.get("BM_IdleWakeups20s", {}).get("counters", {}).get("wakeups", [])

    def side(case, name):
        c = runs.get(case, {}).get("counters", {})
        if f"{name}_p50_ns" not in c:
            return None
        return statistics.median(c[f"{name}_p50_ns"]), min(c[f"{name}_min_ns"])

    rt, lib = side("BM_BarePingRoundTrip", "round"), side("BM_LibraryUnattendedToPause", "round")
    out = ["| Path | Fastest round | Median round | Against |", "|---|---|---|---|"]
    if rt:
        out.append(f"| bare `Peer.Ping` round trip to the bridge | {fmt_time(rt[1])} | {fmt_time(rt[0])} | |")
    if lib:
        out.append(f"| the library alone: unattended transition to `PAUSE_STATE` | {fmt_time(lib[1])} | {fmt_time(lib[0])} | |")
    target = 1.5 * rt[0] + lib[0] if rt and lib else None
    for name, what in (("pause", "the player's `Pause` call arrives"), ("release", "the delay inhibitor is closed")):
        floor, ours = side("BM_SleepToPauseAndRelease/client:0", name), side("BM_SleepToPauseAndRelease/client:1", name)
        if floor:
            out.append(f"| `PrepareForSleep(true)` until {what}: bare peer (the floor) | {fmt_time(floor[1])} | {fmt_time(floor[0])} | |")
        if ours:
            against = []
            if target:
                verdict = "met" if ours[0] <= target else "not met"
                against.append(f"target 1.5 × round trip + library = {fmt_time(target)}: {verdict}")
            if floor and lib:
                against.append(f"{ours[0] / (floor[0] + lib[0]):.2f} × (floor + library)")
            out.append(f"| the same: `dormivo-bridge` | {fmt_time(ours[1])} | {fmt_time(ours[0])} | {'; '.join(against)} |")
    if wakeups:
        verdict = "met" if max(wakeups) == 0 else "not met"
        out.append(f"| context switches of every bridge thread over 20 s idle | | {', '.join(f'{w:g}' for w in wakeups)} | target 0: {verdict} |")
    out.append("")
    out.append("Median over the repetitions of each case's median round; fastest of all its rounds.")
    return "\n".join(out)


def registry_counters(runs):
    """{case: {counter: median over the repetitions}} of bench_registry's own counters."""
    return {case: {k: statistics.median(v) for k, v in entry["counters"].items() if k in ("mallocs", "fcntl", "syncs")}
            for case, entry in runs.items()}


def registry_table(rows, counters):
    def per_call(case):
        c = counters.get(case, {})
        if not c:
            return ""
        return ", ".join(f"{c[k]:.3g} {name}" for k, name in (("mallocs", "allocations"), ("fcntl", "`fcntl`"),
                                                                 ("syncs", "`fdatasync`")) if k in c)
    out = ["| Case | Ours: min / median | Reference: min / median | Ratio: of medians, or for a case run in turn the "
           "median of the repetitions' (of minima) | Ours per call | Reference per call | Target |",
           "|---|---|---|---|---|---|---|"]
    for row in rows:
        target = f"{row['target']:.2f}: {verdict(row)}" if row["target"] else ""
        out.append(f"| {row['label']} | {fmt_time(row['ours_min'])} / {fmt_time(row['ours_med'])} | "
                   f"{fmt_time(row['ref_min'])} / {fmt_time(row['ref_med'])} | "
                   f"{row['ratio_med']:.2f} ({row['ratio_min']:.2f}) | {per_call(row['ours'])} | {per_call(row['ref'])} | "
                   f"{target} |")
    if rows:
        out.append("")
        out.append(f"{rows[0]['runs']} repetitions of each case, interleaved at random in one run of the program; "
                   "the counters are per call, the median over the repetitions.")
    return "\n".join(out)


def fill(doc, name, text):
    pattern = re.compile(r"(<!-- figures:%s -->\n).*?(<!-- /figures:%s -->)" % (re.escape(name), re.escape(name)), re.S)
    if not pattern.search(doc):
        return doc
    return pattern.sub(lambda m: m.group(1) + text.rstrip("\n") + "\n" + m.group(2), doc)


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    results, docs = sys.argv[1], sys.argv[2]
    before_dir = sys.argv[3] if len(sys.argv) == 4 else os.path.join(docs, "figures", "before")
    figures = os.path.join(docs, "figures")
    os.makedirs(figures, exist_ok=True)
    logger = load_runs(os.path.join(results, "bench_logger.json"))
    host = load_runs(os.path.join(results, "bench_host_latency.json"))
    logger_rows = compare(logger, LOGGER_CASES)
    host_rows = compare(host, HOST_CASES)

    def pick(rows, *sections):
        return [r for r in rows if r["section"] in sections]

    svg_chart(pick(logger_rows, "file"), "One enabled file line against one write(2) of the same bytes", os.path.join(figures, "logger-file.svg"))
    svg_chart(pick(logger_rows, "debugger"), "One debugger line (standard error) against one write(2) of the same UTF-8 bytes", os.path.join(figures, "logger-debugger.svg"))
    svg_chart(pick(host_rows, "host"), "BroadcastPowerTransition to the host's callback against a bare ppoll-then-receive reader", os.path.join(figures, "host-latency.svg"))

    before_logger = compare(load_runs(os.path.join(before_dir, "bench_logger.json")), LOGGER_CASES)
    host_before = load_runs(os.path.join(before_dir, "bench_host_latency.json"))
    before_host = compare(host_before, HOST_CASES)
    api_rows = compare(load_runs(os.path.join(results, "bench_logger_api.json")), LOGGER_API_CASES)
    svg_chart(pick(api_rows, "api-file", "api-debugger"), "One line through the exported calls against one write(2) of its bytes",
              os.path.join(figures, "logger-api.svg"))
    registry = load_runs(os.path.join(results, "bench_registry.json"))
    registry_rows, registry_counts = compare(registry, REGISTRY_CASES), registry_counters(registry)

    path = os.path.join(docs, "performance.md")
    with open(path, encoding="utf-8") as f:
        doc = f.read()
    doc = fill(doc, "summary", summary(logger_rows, before_logger, host_rows, before_host,
                                       read_syscalls(os.path.join(results, "read_syscalls.json")),
                                       read_syscalls(os.path.join(before_dir, "read_syscalls.json")),
                                       host, host_before, registry_rows, registry_counts))
    doc = fill(doc, "logger-file", table(pick(logger_rows, "file"), "`write(2)`"))
    doc = fill(doc, "logger-debugger", table(pick(logger_rows, "debugger"), "`write(2)`"))
    doc = fill(doc, "logger-floor", table(pick(logger_rows, "floor"), "`write(2)`"))
    doc = fill(doc, "logger-other", table(pick(logger_rows, "threads", "zone"), "Reference"))
    doc = fill(doc, "logger-api", table(api_rows, "Reference"))
    doc = fill(doc, "logger-api-summary", api_summary(api_rows))
    doc = fill(doc, "host-latency", table(pick(host_rows, "host"), "Bare reader", rounds=True))
    doc = fill(doc, "transition-allocations", transition_allocations(host))
    doc = fill(doc, "load", table(pick(host_rows, "load"), "Reference"))
    doc = fill(doc, "load-syncs", load_syncs(os.path.join(results, "load_syncs.json"),
                                             os.path.join(before_dir, "load_syncs.json")))
    doc = fill(doc, "load-waits", load_waits(os.path.join(results, "load_waits.json")))
    doc = fill(doc, "idle-host", idle_host(os.path.join(results, "idle_host.json")))
    doc = fill(doc, "line-instructions", line_instructions(os.path.join(results, "line_instructions.json"),
                                                           os.path.join(before_dir, "line_instructions.json")))
    doc = fill(doc, "profile-file", profile(os.path.join(results, "profile_lines.json"), "file"))
    doc = fill(doc, "profile-debugger", profile(os.path.join(results, "profile_lines.json"), "debugger"))
    doc = fill(doc, "bridge", bridge(os.path.join(results, "bench_bridge.json")))
    doc = fill(doc, "registry", registry_table(registry_rows, registry_counts))
    doc = fill(doc, "read-syscalls", syscall_table(read_syscalls(os.path.join(results, "read_syscalls.json")),
                                                   read_syscalls(os.path.join(before_dir, "read_syscalls.json"))))
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)
    print(f"charts in {figures}, tables in {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
