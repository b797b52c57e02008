#!/usr/bin/env bash
# Hunts a rare race: builds race_stress beside the race program (against
# TOOL_EXE, by default the stand-in tool built here) and runs it with the
# given arguments, e.g. --for 10m, or --runs 20000 --json stress.json.
set -euo pipefail
RACE_PROGRAM=race_stress exec "$(dirname "$0")/run-race.sh" "$@"
