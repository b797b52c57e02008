#!/usr/bin/env bash
# Interrupts the race program at random moments and counts what it leaves
# behind: sandbox homes in its temporary folder and tool processes.
#
#   bench/interrupt_rounds.sh [BUILD]            (default: build)
#
# DIRECT_RUNS runs of the race program (default 500), each interrupted by
# SIGINT or SIGTERM (alternately) at a random moment in its first second;
# then STRESS_ROUNDS rounds (default 20) of race_stress --jobs STRESS_JOBS
# (default 32), each interrupted by SIGINT at a random moment 1-6 s in.
# Every run gets a temporary folder of its own under one folder, which must
# be empty afterwards. Prints one line per part and exits 1 when anything
# was left.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
direct_runs=${DIRECT_RUNS:-500}
stress_rounds=${STRESS_ROUNDS:-20}
stress_jobs=${STRESS_JOBS:-32}
race_program=$build/case/stream_hook_race
race_stress=$build/stress/race_stress
vesk=$build/standin/vesk

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sandbox homes left in the folder, and stand-in processes still running.
left_homes() { find "$1" -mindepth 1 -maxdepth 1 | wc -l; }
left_processes() { pgrep -c -f "^$vesk " || true; }

# A random whole number from 0 to $1 - 1.
random_below() { echo $((RANDOM * 32768 + RANDOM)) | awk -v n="$1" '{ print $1 % n }'; }

direct_left=0
temp=$work/direct
mkdir -p "$temp"
signals=(INT TERM)
for ((run = 0; run < direct_runs; ++run)); do
  TMPDIR=$temp "$race_program" >/dev/null 2>&1 &
  program=$!
  sleep "0.$(printf '%03d' "$(random_below 1000)")"
  kill -s "${signals[run % 2]}" "$program" 2>/dev/null || true
  wait "$program" || true
done
sleep 1
direct_left=$(left_homes "$temp")
echo "direct: $direct_runs runs interrupted in their first second (SIGINT, SIGTERM)," \
  "$direct_left sandbox homes left, $(left_processes) tool processes running"

stress_left=0
for ((round = 0; round < stress_rounds; ++round)); do
  temp=$work/stress-$round
  mkdir -p "$temp"
  TMPDIR=$temp "$race_stress" --jobs "$stress_jobs" --failures "$work/failures-$round" \
    "$race_program" >/dev/null 2>&1 &
  runner=$!
  sleep "$((1 + $(random_below 5))).$(random_below 10)"
  kill -s INT "$runner"
  wait "$runner" || true
  stress_left=$((stress_left + $(left_homes "$temp")))
done
echo "race_stress: $stress_rounds rounds of --jobs $stress_jobs interrupted 1-6 s in," \
  "$stress_left sandbox homes left, $(left_processes) tool processes running"

if ((direct_left > 0 || stress_left > 0)); then
  exit 1
fi
