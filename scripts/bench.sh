#!/usr/bin/env bash
# Builds the benchmarks (the bench preset: Release, into build-bench) and runs
# them, then prints one table: figure, target, measured, ratio, and the
# machine's load when it was taken. Linux only. Arguments: the sections to
# run, of case, phases, reader, listener, text and stress (default: all).
# Settings, from the environment:
#   CASE_RUNS      runs of the race case, for hyperfine and race_phases (default 20)
#   READER_BYTES   bytes through stream_reader per round (default 1 GiB)
#   READER_ROUNDS  rounds of the reader benchmark (default 3)
#   IDLE_SECONDS   how long the idle listener is measured (default 5)
#   LATENCY_RUNS   sends and stops measured per pulse (default 20)
#   SERIAL_RUNS    runs of the case one after another, with --gtest_repeat (default 20)
#   STRESS_RUNS    runs of the case under race_stress (default 2000)
#   STRESS_JOBS    race_stress --jobs (default: its own)
#   RACE_JOBS      build jobs (default: the number of cores)
# Full outputs are kept in build-bench/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build="build-bench"
case_runs="${CASE_RUNS:-20}"
reader_bytes="${READER_BYTES:-1073741824}"
reader_rounds="${READER_ROUNDS:-3}"
results="$build/bench-results"
sections=("$@")
all_sections=(case phases reader listener text stress)
if ((${#sections[@]} == 0)); then
  sections=("${all_sections[@]}")
fi
for section in "${sections[@]}"; do
  if [[ " ${all_sections[*]} " != *" $section "* ]]; then
    echo "unknown section: $section (one of: ${all_sections[*]})" >&2
    exit 2
  fi
done

configure_and_build bench
mkdir -p "$results"

load() { cut -d' ' -f1 /proc/loadavg; }
rows=()
row() { rows+=("$(printf '%-48s | %-12s | %-16s | %-6s | %s' "$@")"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), TMPDIR=${TMPDIR:-/tmp}"

bench_case() {
  echo "== race case, whole program ($case_runs runs)"
  case_load=$(load)
  hyperfine -N --warmup 2 --runs "$case_runs" --export-json "$results/case.json" \
    "$build/case/stream_hook_race_standin"
  case_ms=$(jq '.results[0].median * 1000' "$results/case.json")
  row "case wall time, median (ms)" "<= 1.04 x 550" "$(printf '%.1f' "$case_ms")" \
    "$(ratio "$case_ms" 550)" "$case_load"
}

bench_phases() {
  echo "== race case, phase by phase ($case_runs runs)"
  phases_load=$(load)
  "$build/bench/race_phases" --runs "$case_runs" | tee "$results/phases.txt"
  phases_ms=$(sed -n 's/^RESULT.* total_median_ms=\([0-9.]*\).*/\1/p' "$results/phases.txt")
  row "case phases summed, median (ms)" "<= 1.04 x 550" "$phases_ms" "$(ratio "$phases_ms" 550)" \
    "$phases_load"
}

bench_reader() {
  echo "== stream_reader throughput ($reader_rounds rounds of $reader_bytes bytes)"
  reader_load=$(load)
  "$build/bench/reader_throughput" --bytes "$reader_bytes" --rounds "$reader_rounds" |
    tee "$results/reader.txt"
  field() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$results/reader.txt"; }
  row "stream_reader rate vs cat (MiB/s)" ">= 0.8" "$(field reader_mib_s) vs $(field cat_mib_s)" \
    "$(field ratio)" "$reader_load"
  row "stream_reader peak memory vs text (MiB)" "<= 2.2" \
    "$(field peak_mib) vs $((reader_bytes >> 20))" "$(field peak_ratio)" "$reader_load"
}

bench_listener() {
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
}

bench_text() {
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
}

# race_stress against the stand-in: its rate against the serial rate of one
# copy with --gtest_repeat, measured here one after the other; the runs that
# failed (against the sound stand-in, every failure is a false one); and the
# runner's own CPU per run.
bench_stress() {
  local serial_runs="${SERIAL_RUNS:-20}" stress_runs="${STRESS_RUNS:-2000}"
  local jobs_option=()
  if [[ -n "${STRESS_JOBS:-}" ]]; then
    jobs_option=(--jobs "$STRESS_JOBS")
  fi
  echo "== race_stress against the stand-in: $serial_runs serial runs, then $stress_runs"
  local stress_load started ended serial_rate json="$results/stress.json"
  stress_load=$(load)
  started=$(date +%s%N)
  "$build/case/stream_hook_race_standin" --gtest_repeat="$serial_runs" --gtest_brief=1 \
    >"$results/serial.txt"
  ended=$(date +%s%N)
  serial_rate=$(awk -v n="$serial_runs" -v ns="$((ended - started))" \
    'BEGIN { printf "%.2f", n / (ns / 1e9) }')
  echo "serial: $serial_runs runs, $serial_rate runs/s"
  rm -rf "$results/stress-failures"
  "$build/stress/race_stress" --runs "$stress_runs" "${jobs_option[@]}" \
    --failures "$results/stress-failures" --json "$json" "$build/case/stream_hook_race_standin" |
    tee "$results/stress.txt" || true
  stress_load="$stress_load-$(load)"
  local rate failed runs cpu jobs
  rate=$(jq '.runs_per_second * 100 | round / 100' "$json")
  failed=$(jq .failed "$json")
  runs=$(jq .runs "$json")
  cpu=$(jq '.runner_cpu_ms_per_run * 1000 | round / 1000' "$json")
  jobs=$(jq .jobs "$json")
  row "race_stress ($jobs at a time) vs serial (runs/s)" ">= 20 x" "$rate vs $serial_rate" \
    "$(ratio "$rate" "$serial_rate")" "$stress_load"
  row "race_stress false failures in $runs runs" "0" "$failed" "-" "$stress_load"
  row "race_stress runner CPU per run (ms)" "<= 2" "$cpu" "$(ratio "$cpu" 2)" "$stress_load"
}

for section in "${sections[@]}"; do
  "bench_$section"
done

echo
printf '%-48s | %-12s | %-16s | %-6s | %s\n' figure target measured ratio load
printf '%s\n' "${rows[@]}"
