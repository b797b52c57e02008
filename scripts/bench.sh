#!/usr/bin/env bash
# Builds the benchmarks (the bench preset: Release, into build-bench) and runs
# them all, then prints one table: figure, target, measured, ratio, and the
# machine's load when it was taken. Linux only. Settings, from the environment:
#   CASE_RUNS      runs of the race case, for hyperfine and race_phases (default 20)
#   READER_BYTES   bytes through stream_reader per round (default 1 GiB)
#   READER_ROUNDS  rounds of the reader benchmark (default 3)
#   IDLE_SECONDS   how long the idle listener is measured (default 5)
#   LATENCY_RUNS   sends and stops measured per pulse (default 20)
#   RACE_JOBS      build jobs (default: the number of cores)
# Full outputs are kept in build-bench/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

build="build-bench"
case_runs="${CASE_RUNS:-20}"
reader_bytes="${READER_BYTES:-1073741824}"
reader_rounds="${READER_ROUNDS:-3}"
results="$build/bench-results"

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$race_jobs"
mkdir -p "$results"

load() { cut -d' ' -f1 /proc/loadavg; }
rows=()
row() { rows+=("$(printf '%-48s | %-12s | %-16s | %-6s | %s' "$@")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), TMPDIR=${TMPDIR:-/tmp}"

echo "== race case, whole program ($case_runs runs)"
case_load=$(load)
hyperfine -N --warmup 2 --runs "$case_runs" --export-json "$results/case.json" \
  "$build/tests/stream_hook_race_standin"
case_ms=$(jq '.results[0].median * 1000' "$results/case.json")
row "case wall time, median (ms)" "<= 1.04 x 550" "$(printf '%.1f' "$case_ms")" \
  "$(ratio "$case_ms" 550)" "$case_load"

echo "== race case, phase by phase ($case_runs runs)"
phases_load=$(load)
"$build/bench/race_phases" --runs "$case_runs" | tee "$results/phases.txt"
phases_ms=$(sed -n 's/^RESULT.* total_median_ms=\([0-9.]*\).*/\1/p' "$results/phases.txt")
row "case phases summed, median (ms)" "<= 1.04 x 550" "$phases_ms" "$(ratio "$phases_ms" 550)" \
  "$phases_load"

echo "== stream_reader throughput ($reader_rounds rounds of $reader_bytes bytes)"
reader_load=$(load)
"$build/bench/reader_throughput" --bytes "$reader_bytes" --rounds "$reader_rounds" |
  tee "$results/reader.txt"
field() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$results/reader.txt"; }
row "stream_reader rate vs cat (MiB/s)" ">= 0.8" "$(field reader_mib_s) vs $(field cat_mib_s)" \
  "$(field ratio)" "$reader_load"
row "stream_reader peak memory vs text (MiB)" "<= 2.2" "$(field peak_mib) vs $((reader_bytes >> 20))" \
  "$(field peak_ratio)" "$reader_load"

echo "== the stand-in's listener: idle CPU, send to print, stop to exit"
listener_load=$(load)
"$build/bench/listener_costs" --idle-seconds "${IDLE_SECONDS:-5}" --runs "${LATENCY_RUNS:-20}" |
  tee "$results/listener.txt"
pulse_field() { sed -n "s/^RESULT pulse_ms=$1 .*$2=\([0-9.]*\).*/\1/p" "$results/listener.txt"; }
for pulse in 10 100; do
  idle=$(pulse_field "$pulse" idle_cpu_percent)
  row "idle listener, pulse $pulse ms (% of a core)" "<= 0.5" "$idle" "$(ratio "$idle" 0.5)" \
    "$listener_load"
done
# The targets: no worse than the listener before its doorbell (bench/README.md).
printed=$(pulse_field 10 send_to_print_median_ms)
row "send to print, pulse 10 ms, median (ms)" "<= 5.1" "$printed" "$(ratio "$printed" 5.1)" \
  "$listener_load"
stopped=$(pulse_field 10 stop_to_exit_median_ms)
row "stop to listener exit, median (ms)" "<= 2.9" "$stopped" "$(ratio "$stopped" 2.9)" \
  "$listener_load"

echo "== text functions over 1 GiB"
text_load=$(load)
"$build/bench/text_search" --benchmark_out="$results/text.json" --benchmark_out_format=json
time_of() {
  jq --arg name "$1/$2/" '.benchmarks[] | select(.name | startswith($name)) | .real_time' \
    "$results/text.json"
}
for style in 0 1; do
  label=$([[ $style == 0 ]] && echo messages || echo tokens)
  baseline=$(time_of memchr_baseline "$style")
  for function in count_occurrences contains; do
    measured=$(time_of "$function" "$style")
    row "$function, $label text (ms vs memchr)" "<= 1.5" \
      "$(printf '%.1f vs %.1f' "$measured" "$baseline")" "$(ratio "$measured" "$baseline")" \
      "$text_load"
  done
done

echo
printf '%-48s | %-12s | %-16s | %-6s | %s\n' figure target measured ratio load
printf '%s\n' "${rows[@]}"
