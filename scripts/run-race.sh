#!/usr/bin/env bash
# The main job: builds the race program against TOOL_EXE (by default the
# stand-in tool built here) and runs it. Extra arguments go to the test
# runner, e.g. --gtest_repeat=100. TOOL_EXE=/path/to/vesk in the environment
# points the build at another tool; RACE_PROGRAM=race_stress builds and runs
# the stress runner instead (scripts/stress-race.sh). Builds with the default
# preset, into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/setup.sh
# Without TOOL_EXE the stand-in again, also where an earlier run named
# another tool.
tool_option=(-UTOOL_EXE)
if [[ -n "${TOOL_EXE:-}" ]]; then
  tool_option=(-DTOOL_EXE="$TOOL_EXE")
fi
program="${RACE_PROGRAM:-stream_hook_race}"
configure_and_build default "${tool_option[@]}" -- --target "$program"
# Each program is built in its own folder: race_stress in stress/, the race
# programs in case/.
folder=case
if [[ "$program" == race_stress ]]; then
  folder=stress
fi
exec "build/$folder/$program" "$@"
