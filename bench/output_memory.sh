#!/usr/bin/env bash
# The stress runner's peak memory while its runs print far more than it
# keeps: RUNS runs at a time (default 2), each printing BYTES (default 300
# MB) on standard output and as much on standard error, then failing, so
# that each run's kept output is also written to its failure's file.
#
#   bench/output_memory.sh [BUILD]            (default: build)
#
# Prints the runner's maximum resident set size (/usr/bin/time -v) in MB.
# Linux only.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${RUNS:-2}
bytes=${BYTES:-300000000}
race_stress=$build/stress/race_stress

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flood="head -c $bytes /dev/zero | tr '\\0' o & head -c $bytes /dev/zero | tr '\\0' e >&2; wait; exit 1"
/usr/bin/time -v -o "$work/time" "$race_stress" --runs "$runs" --jobs "$runs" \
  --failures "$work/failures" --json "$work/summary.json" /bin/sh -- -c "$flood" >"$work/out" || true
grep -Eq '"failed": ?'"$runs"',' "$work/summary.json" || {
  echo "the runs did not fail as expected:" >&2
  cat "$work/out" >&2
  exit 1
}
kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
echo "race_stress, $runs runs at a time, each printing $bytes bytes on each output:" \
  "peak $((kb / 1024)) MB ($kb kB)"
