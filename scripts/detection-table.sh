#!/usr/bin/env bash
# The detection table: how often a single run of the race case catches each
# seeded fault of the stand-in. Builds each fault in a build folder of its
# own (-DSTANDIN_FAULT, -DSTANDIN_FAULT_RATE), runs race_stress on the race
# program of that folder with --json, and prints one Markdown row per fault:
# the runs, the fraction that caught the fault with its 95 % interval
# (Wilson), the median number of runs to the first catch, and what the
# failures said. Linux. Settings, from the environment:
#   DETECTION_RUNS  single runs of the case per row (default 1000)
#   FAULT_RATE      a fault strikes once in this many times (default 50)
#   FAULTS          the rows: "none" (the sound stand-in) or a fault, each
#                   with @RATE to override FAULT_RATE (default: none, the
#                   four faults, and hook-check-peek@1)
#   STRESS_JOBS     race_stress --jobs (default: its own)
#   BUILD_ROOT      where the build folders go (default build-faults)
#   RACE_JOBS       build jobs (default: the number of cores)
# Each row's summary (detection.json), progress (detection.log) and failing
# runs stay in $BUILD_ROOT/<fault>-<rate>/; the table in
# $BUILD_ROOT/detection-table.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/setup.sh

runs="${DETECTION_RUNS:-1000}"
default_rate="${FAULT_RATE:-50}"
root="${BUILD_ROOT:-build-faults}"
read -r -a rows <<<"${FAULTS:-none listener-duplicate listener-drop hook-check-peek listener-repeat-on-stop hook-check-peek@1}"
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

# race_stress over the folder's race program; 1 (a run failed) is what a
# fault is for, anything else but 0 is the runner's own trouble.
hunt() {
  local folder="$1" status=0
  rm -rf "$folder/failures"
  "$folder/tests/race_stress" --runs "$runs" "${jobs_option[@]}" --failures "$folder/failures" \
    --json "$folder/detection.json" >"$folder/detection.log" || status=$?
  if ((status != 0 && status != 1)); then
    echo "race_stress exited with $status; see $folder/detection.log" >&2
    exit 1
  fi
}

# One Markdown row from a summary. The median number of runs to the first
# catch is computed from the fraction caught (a run catches the fault with
# the same odds p, independently: the median of the geometric distribution,
# ceil(ln 0.5 / ln(1 - p)), with the range that the interval's ends give),
# and observed: the runs between one catch and the next (run numbers count
# the runs in the order they started), as if hunts were laid end to end.
table_row() {
  local fault="$1" rate="$2" json="$3"
  local n k kinds gaps
  n=$(jq .runs "$json")
  k=$(jq .failed "$json")
  kinds=$(jq -r '.failures_by_kind | to_entries | sort_by(-.value)
                 | map("\(.value) × \"\(.key)\"") | join("; ") | if . == "" then "-" else . end' \
    "$json")
  gaps=$(jq -r '[.failure_files[] | capture("-(?<run>[0-9]+)\\.txt$").run | tonumber] | sort
                | [foreach .[] as $run ({last: 0}; {gap: ($run - .last), last: $run}; .gap)]
                | sort | map(tostring) | join(" ")' "$json")
  awk -v fault="$fault" -v rate="$rate" -v n="$n" -v k="$k" -v kinds="$kinds" -v gaps="$gaps" '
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
      computed = "-";
      if (k > 0) {
        computed = median_runs(p) " (" median_runs(high) "-" median_runs(low) ")";
      }
      observed = "-";
      count = split(gaps, gap, " ");
      if (count > 0) {
        observed = (count % 2) ? gap[(count + 1) / 2] : (gap[count / 2] + gap[count / 2 + 1]) / 2;
        observed = observed " (" count " catches)";
      }
      printf "| %s | %s | %d | %d | %.2f %% (%.2f-%.2f %%) | %s | %s | %s |\n",
        fault, rate, n, k, 100 * p, 100 * low, 100 * high, computed, observed, kinds;
    }'
}

header="| Fault | Once in | Runs | Caught | Fraction caught (95 % Wilson) | Median runs to first catch, computed (range) | Observed (catches) | What the failures said |"
rule="|---|---|---|---|---|---|---|---|"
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
  echo "== $fault, once in $rate: $runs runs (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  hunt "$folder"
  shown_rate="$rate"
  if [[ "$fault" == none ]]; then
    shown_rate="-"
  fi
  table+=("$(table_row "$fault" "$shown_rate" "$folder/detection.json")")
done

jobs=$(jq .jobs "$folder/detection.json")
{
  echo "$(nproc) cores, race_stress with $jobs at a time; load $started_load at the start," \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
  printf '%s\n' "${table[@]}"
} | tee "$root/detection-table.md"
