#!/usr/bin/env bash
# The detection table: how often a single run of the race case catches each
# seeded fault of the stand-in, at each pace of the stand-in and with each
# schedule. Builds each fault in a build folder of its own (-DSTANDIN_FAULT,
# -DSTANDIN_FAULT_RATE), runs race_stress on the observed race program of
# that folder with --json for every pace and schedule, and prints one
# Markdown row per fault and pace: for each schedule, the fraction of runs
# that caught the fault with its 95 % interval (race_stress's own, from its
# summary) and the median number of runs to the first catch; and what the
# failures said. Linux. Settings, from the environment:
#   DETECTION_RUNS  single runs of the case per cell (default 1000)
#   FAULT_RATE      a random fault strikes once in this many times (default 50)
#   FAULTS          the rows: "none" (the sound stand-in) or a fault, each
#                   with @RATE to override FAULT_RATE (default: none, every
#                   fault of standin/faults/catalogue.cmake, and
#                   hook-check-peek@1)
#   PACES           the stand-in's paces, in ms: STANDIN_PACE_MS, the time
#                   each command waits before its work (default "0 80");
#                   race_stress measures it for the pauses
#   SCHEDULES       the columns: race_stress --schedule plain (the case's
#                   own timing), pauses (the nemesis), gate (the system-call
#                   gate, Linux) (default "plain pauses gate")
#   NEMESIS_SEED    race_stress --seed for the schedules other than plain
#                   (default 1)
#   STRESS_JOBS     race_stress --jobs (default: its own)
#   BUILD_ROOT      where the build folders go (default build-faults)
#   RACE_JOBS       build jobs (default: the number of cores)
# Each cell's summary (<pace>ms-<schedule>.json), progress (.log) and failing
# runs (failures-<pace>ms-<schedule>/) stay in $BUILD_ROOT/<fault>-<rate>/;
# the table in $BUILD_ROOT/detection-table.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
scripts/setup.sh

runs="${DETECTION_RUNS:-1000}"
default_rate="${FAULT_RATE:-50}"
root="${BUILD_ROOT:-build-faults}"
nemesis_seed="${NEMESIS_SEED:-1}"
read -r -a paces <<<"${PACES:-0 80}"
read -r -a schedules <<<"${SCHEDULES:-plain pauses gate}"
# The catalogue of seeded faults: "random: NAME..." and "interleaving: NAME...".
catalogue=$(cmake -P standin/faults/catalogue.cmake)
random_faults=$(sed -n 's/^random: //p' <<<"$catalogue")
interleaving_faults=$(sed -n 's/^interleaving: //p' <<<"$catalogue")
read -r -a rows <<<"${FAULTS:-none $random_faults hook-check-peek@1 $interleaving_faults}"
for pace in "${paces[@]}"; do
  if [[ ! "$pace" =~ ^(0|[1-9][0-9]*)$ ]]; then
    echo "PACES: $pace is no whole number of milliseconds" >&2
    exit 2
  fi
done
for schedule in "${schedules[@]}"; do
  case "$schedule" in
  plain | pauses | gate) ;;
  *)
    echo "SCHEDULES: $schedule is none of plain, pauses, gate" >&2
    exit 2
    ;;
  esac
done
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

# race_stress over the folder's observed race program, at a pace and with a
# schedule, into the cell's files; 1 (a run failed) is what a fault is for,
# anything else but 0 is the runner's own trouble.
hunt() {
  local folder="$1" pace="$2" schedule="$3" status=0
  local cell="${pace}ms-$schedule"
  # race_stress measures the tool's pace for the pauses itself.
  local options=(--schedule "$schedule")
  if [[ "$schedule" != plain ]]; then
    options+=(--seed "$nemesis_seed")
  fi
  rm -rf "$folder/failures-$cell"
  STANDIN_PACE_MS="$pace" "$folder/stress/race_stress" --runs "$runs" "${jobs_option[@]}" \
    "${options[@]}" --failures "$folder/failures-$cell" --json "$folder/$cell.json" \
    >"$folder/$cell.log" ||
    status=$?
  if ((status != 0 && status != 1)); then
    echo "race_stress exited with $status; see $folder/$cell.log" >&2
    exit 1
  fi
}

# The cells of one column from a summary: the runs that caught the fault,
# the fraction caught with its 95 % interval (race_stress's: Wilson, or the
# rule of three when nothing failed), and the median number of runs to the
# first catch, computed from the fraction (a run catches the fault with the
# same odds p, independently: the median of the geometric distribution,
# ceil(ln 0.5 / ln(1 - p)), with the range that the interval's ends give)
# and observed (the runs between one catch and the next, run numbers
# counting the runs in the order they started, as if hunts were laid end to
# end).
column_cells() {
  local json="$1"
  local n k low high gaps
  n=$(jq .runs "$json")
  k=$(jq .failed "$json")
  low=$(jq .failure_rate_95.low "$json")
  high=$(jq .failure_rate_95.high "$json")
  gaps=$(jq -r '[.failure_files[] | capture("-(?<run>[0-9]+)\\.txt$").run | tonumber] | sort
                | [foreach .[] as $run ({last: 0}; {gap: ($run - .last), last: $run}; .gap)]
                | sort | map(tostring) | join(" ")' "$json")
  awk -v n="$n" -v k="$k" -v low="$low" -v high="$high" -v gaps="$gaps" '
    function median_runs(p) {
      if (p <= 0) return "never";
      if (p >= 1) return 1;
      m = log(0.5) / log(1 - p);
      return (m == int(m)) ? m : int(m) + 1;
    }
    BEGIN {
      p = (n > 0) ? k / n : 0;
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

# One Markdown row: the fault, its rate, the pace, a column group per
# schedule, and what the failures said with each.
table_row() {
  local fault="$1" rate="$2" folder="$3" pace="$4"
  local row="| $fault | $rate | $pace ms |" said="" schedule
  for schedule in "${schedules[@]}"; do
    row+=" $(column_cells "$folder/${pace}ms-$schedule.json") |"
    said+="${said:+; }$schedule: $(failure_kinds "$folder/${pace}ms-$schedule.json")"
  done
  echo "$row $said |"
}

header="| Fault | Once in | Pace |"
rule="|---|---|---|"
for schedule in "${schedules[@]}"; do
  header+=" $schedule: caught | $schedule: fraction (95 %) | $schedule: median runs to first catch (range) |"
  rule+="---|---|---|"
done
header+=" What the failures said |"
rule+="---|"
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
  shown_rate="$rate"
  if [[ "$fault" == none ]]; then
    shown_rate="-"
  elif [[ " $interleaving_faults " == *" $fault "* ]]; then
    shown_rate="its interleaving"
  fi
  for pace in "${paces[@]}"; do
    for schedule in "${schedules[@]}"; do
      echo "== $fault, once in $rate, pace $pace ms: $runs runs, $schedule" \
        "(load $(cut -d' ' -f1 /proc/loadavg))" >&2
      hunt "$folder" "$pace" "$schedule"
    done
    table+=("$(table_row "$fault" "$shown_rate" "$folder" "$pace")")
  done
done

jobs=$(jq .jobs "$folder/${paces[0]}ms-${schedules[0]}.json")
{
  echo "$(nproc) cores, race_stress with $jobs at a time, nemesis base seed $nemesis_seed," \
    "$(date -u +%Y-%m-%d);" \
    "load $started_load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
  printf '%s\n' "${table[@]}"
} | tee "$root/detection-table.md"
