#!/usr/bin/env bash
# The detection table: how often a single run of the race case catches each
# seeded fault of the stand-in, plain (the case's own timing) and with the
# nemesis. Builds each fault in a build folder of its own (-DSTANDIN_FAULT,
# -DSTANDIN_FAULT_RATE), runs race_stress on the observed race program of
# that folder with --json, once plain and once with --nemesis, and prints one
# Markdown row per fault: for each of the two, the fraction of runs that
# caught the fault with its 95 % interval (Wilson) and the median number of
# runs to the first catch; and what the failures said. Linux. Settings, from
# the environment:
#   DETECTION_RUNS  single runs of the case per row and column (default 1000)
#   FAULT_RATE      a random fault strikes once in this many times (default 50)
#   FAULTS          the rows: "none" (the sound stand-in) or a fault, each
#                   with @RATE to override FAULT_RATE (default: none, every
#                   fault, and hook-check-peek@1)
#   NEMESIS_SEED    race_stress --seed for the nemesis column (default 1)
#   STRESS_JOBS     race_stress --jobs (default: its own)
#   BUILD_ROOT      where the build folders go (default build-faults)
#   RACE_JOBS       build jobs (default: the number of cores)
# Each row's summaries (plain.json, nemesis.json), progress (plain.log,
# nemesis.log) and failing runs (failures-plain/, failures-nemesis/) stay in
# $BUILD_ROOT/<fault>-<rate>/; the table in $BUILD_ROOT/detection-table.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/setup.sh

runs="${DETECTION_RUNS:-1000}"
default_rate="${FAULT_RATE:-50}"
root="${BUILD_ROOT:-build-faults}"
nemesis_seed="${NEMESIS_SEED:-1}"
read -r -a rows <<<"${FAULTS:-none listener-duplicate listener-drop hook-check-peek listener-repeat-on-stop hook-check-peek@1 check-then-act stop-drops-held}"
# Faults that strike whenever their interleaving occurs: no rate of their own.
timing_faults=" check-then-act stop-drops-held "
jobs_option=()
if [[ -n "${STRESS_JOBS:-}" ]]; then
  jobs_option=(--jobs "$STRESS_JOBS")
fi

# The race program of a build folder against its own stand-in, which has
# the fault at the rate: the release preset, in a folder of its own.
build_fault() {
  local fault="$1" rate="$2" folder="$3"
  cmake --preset release -B "$folder" -DSTANDIN_FAULT="$fault" -DSTANDIN_FAULT_RATE="$rate" \
    >/dev/null
  cmake --build "$folder" -j "$race_jobs" --target stream_hook_race race_stress
}

# race_stress over the folder's observed race program, plain or with the
# nemesis; 1 (a run failed) is what a fault is for, anything else but 0 is
# the runner's own trouble.
hunt() {
  local folder="$1" mode="$2" status=0
  local options=()
  if [[ "$mode" == nemesis ]]; then
    options=(--nemesis --seed "$nemesis_seed")
  fi
  rm -rf "$folder/failures-$mode"
  "$folder/tests/race_stress" --runs "$runs" "${jobs_option[@]}" "${options[@]}" \
    --failures "$folder/failures-$mode" --json "$folder/$mode.json" >"$folder/$mode.log" ||
    status=$?
  if ((status != 0 && status != 1)); then
    echo "race_stress exited with $status; see $folder/$mode.log" >&2
    exit 1
  fi
}

# The cells of one column from a summary: the runs that caught the fault,
# the fraction caught with its 95 % interval (Wilson), and the median number
# of runs to the first catch, computed from the fraction (a run catches the
# fault with the same odds p, independently: the median of the geometric
# distribution, ceil(ln 0.5 / ln(1 - p)), with the range that the interval's
# ends give) and observed (the runs between one catch and the next, run
# numbers counting the runs in the order they started, as if hunts were laid
# end to end).
column_cells() {
  local json="$1"
  local n k gaps
  n=$(jq .runs "$json")
  k=$(jq .failed "$json")
  gaps=$(jq -r '[.failure_files[] | capture("-(?<run>[0-9]+)\\.txt$").run | tonumber] | sort
                | [foreach .[] as $run ({last: 0}; {gap: ($run - .last), last: $run}; .gap)]
                | sort | map(tostring) | join(" ")' "$json")
  awk -v n="$n" -v k="$k" -v gaps="$gaps" '
    function median_runs(p) {
      if (p <= 0) return "never";
      if (p >= 1) return 1;
      m = log(0.5) / log(1 - p);
      return (m == int(m)) ? m : int(m) + 1;
    }
    BEGIN {
      z = 1.959964;
      p = k / n;
      centre = (p + z * z / (2 * n)) / (1 + z * z / n);
      half = z * sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n);
      low = (k == 0) ? 0 : centre - half;
      high = (k == n) ? 1 : centre + half;
      runs_to_catch = "-";
      if (k > 0) {
        runs_to_catch = median_runs(p) " (" median_runs(high) "-" median_runs(low) ")";
        count = split(gaps, gap, " ");
        if (count > 0) {
          observed = (count % 2) ? gap[(count + 1) / 2] : (gap[count / 2] + gap[count / 2 + 1]) / 2;
          runs_to_catch = runs_to_catch "; observed " observed;
        }
      }
      printf "%d of %d | %.2f %% (%.2f-%.2f %%) | %s", k, n, 100 * p, 100 * low, 100 * high,
        runs_to_catch;
    }'
}

# What the failures of a summary said, most frequent first.
failure_kinds() {
  jq -r '.failures_by_kind | to_entries | sort_by(-.value)
         | map("\(.value) × \"\(.key)\"") | join("; ") | if . == "" then "-" else . end' "$1"
}

# One Markdown row: the fault, its rate, both columns, and what the
# failures said, plain and with the nemesis.
table_row() {
  local fault="$1" rate="$2" folder="$3"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$fault" "$rate" \
    "$(column_cells "$folder/plain.json")" "$(column_cells "$folder/nemesis.json")" \
    "$(failure_kinds "$folder/plain.json")" "$(failure_kinds "$folder/nemesis.json")"
}

header="| Fault | Once in | Plain: caught | Plain: fraction (95 % Wilson) | Plain: median runs to first catch (range) | Nemesis: caught | Nemesis: fraction (95 % Wilson) | Nemesis: median runs to first catch (range) | What the failures said, plain | What the failures said, with the nemesis |"
rule="|---|---|---|---|---|---|---|---|---|---|"
table=("$header" "$rule")
started_load=$(cut -d' ' -f1-3 /proc/loadavg)
for row in "${rows[@]}"; do
  fault="${row%@*}"
  rate="$default_rate"
  if [[ "$row" == *@* ]]; then
    rate="${row#*@}"
  fi
  folder="$root/$fault-$rate"
  echo "== $fault, once in $rate: build" >&2
  build_fault "$fault" "$rate" "$folder" >&2
  for mode in plain nemesis; do
    echo "== $fault, once in $rate: $runs runs, $mode (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    hunt "$folder" "$mode"
  done
  shown_rate="$rate"
  if [[ "$fault" == none ]]; then
    shown_rate="-"
  elif [[ "$timing_faults" == *" $fault "* ]]; then
    shown_rate="its interleaving"
  fi
  table+=("$(table_row "$fault" "$shown_rate" "$folder")")
done

jobs=$(jq .jobs "$folder/plain.json")
{
  echo "$(nproc) cores, race_stress with $jobs at a time, nemesis base seed $nemesis_seed;" \
    "load $started_load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
  printf '%s\n' "${table[@]}"
} | tee "$root/detection-table.md"
