#!/bin/sh
# Time and peak memory of `race_stress merge` over many small summaries: each
# one shard of a split, with a few dozen runs, a handful of distinct run
# times and one kept failure.
#
#   bench/merge_many.sh [RACE_STRESS] [COUNT] [FORMAT]
#
# RACE_STRESS defaults to build/stress/race_stress, COUNT to 10000, FORMAT to
# 3 (2 writes the earlier summary format, which older runners read too).
# Prints the merge's last summary line, its wall time and its peak resident
# memory (/usr/bin/time -v).
set -eu

race_stress=$(realpath "${1:-build/stress/race_stress}")
count=${2:-10000}
format=${3:-3}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

python3 - "$folder" "$count" "$format" <<'PY'
import json, os, sys
folder, count, fmt = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for index in range(1, count + 1):
    passed, failed = 20 + index % 7, 1
    times = {}
    for run in range(passed):
        ms = 600 + (index * 13 + run * 7) % 40
        times[ms] = times.get(ms, 0) + 1
    all_times = dict(times)
    all_times[900] = all_times.get(900, 0) + failed
    files = [f"failures-{index}/20261215T103412.123Z-000001.txt"]
    summary = {
        "format": f"race_stress summary {fmt}",
        "program": "/build/case/stream_hook_race_observed", "args": [],
        "build": "sha256:0123", "tool": None, "tool_fault": None,
        "nemesis": False, "base_seed": None, "jobs": 4,
        "runs": passed + failed, "passed": passed, "failed": failed, "interrupted": 0,
        "failures_by_kind": {"send must exit 0": failed}, "failure_files": files,
        "shards": [{"shard": f"{index}/{count}", "base_seed": None, "seeds": None,
                    "started": "2026-12-15T10:34:12.123Z",
                    "started_unix_ms": 1797330852123 + index, "elapsed_ms": 60000,
                    "runs": passed + failed, "failed": failed, "failure_files": files}],
        "elapsed_seconds": 60.0, "elapsed_ms": 60000, "runs_per_second": 0.35,
        "failure_rate": 0.04, "failure_rate_95": {"low": 0, "high": 1, "method": "wilson"},
        "run_ms": {"median": 620, "p99": 900, "max": 900},
        "run_times": {"buckets": sorted([list(x) for x in all_times.items()]),
                      "shortest": min(all_times), "longest": 900},
        "passed_run_times": {"buckets": sorted([list(x) for x in times.items()]),
                             "shortest": min(times), "longest": max(times)},
        "load": {"slowest_timing_failure_ms": 0, "load_per_core": 1.5},
        "runner_cpu_ns": 3000000, "stopped": "time up",
    }
    if fmt >= 3:
        summary["failures_not_kept"] = 0
    with open(os.path.join(folder, f"summary-{index:05d}.json"), "w") as out:
        json.dump(summary, out)
PY

cd "$folder"
status=0
/usr/bin/time -v "$race_stress" merge summary-*.json >merged.txt 2>time.txt || status=$?
echo "exit status $status; $(head -n 2 merged.txt | tr '\n' ' ')"
grep -E "Elapsed \(wall clock\)|Maximum resident set size|User time|System time" time.txt
