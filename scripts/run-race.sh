#!/usr/bin/env bash
# The main job: builds the race program against TOOL_EXE (by default the
# stand-in tool built here) and runs it. Extra arguments go to the test
# runner, e.g. --gtest_repeat=100. TOOL_EXE=/path/to/vesk in the environment
# points the build at another tool; RACE_PROGRAM=race_stress builds and runs
# the stress runner instead (scripts/stress-race.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build=build
tool_option=()
if [[ -n "${TOOL_EXE:-}" ]]; then
  tool_option=(-DTOOL_EXE="$TOOL_EXE")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${tool_option[@]}" >/dev/null
program="${RACE_PROGRAM:-stream_hook_race}"
cmake --build "$build" --target "$program"
exec "$build/tests/$program" "$@"
