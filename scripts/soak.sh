#!/usr/bin/env bash
# Runs the race case against the stand-in RUNS times in a row (default 500)
# and reports how many runs failed. Against a correct tool every failure is
# a false one. Builds with the default preset, into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

runs="${1:-500}"
scripts/setup.sh
configure_and_build default -- --target stream_hook_race_standin

log=build/soak.log
started=$(date +%s)
set +e
build/case/stream_hook_race_standin --gtest_repeat="$runs" --gtest_brief=1 >"$log" 2>&1
status=$?
set -e
elapsed=$(($(date +%s) - started))
failures=$(grep -cE '^\[  FAILED  \] StreamHookRace\.[a-z_]+ \([0-9]+ ms\)' "$log" || true)
echo "soak: $runs runs in ${elapsed}s, $failures false failures (log: $log)"
if ((failures > 0 || status != 0)); then
  grep -B2 -A12 'Failure' "$log" | head -60
  exit 1
fi
