#!/usr/bin/env bash
# scripts/test-all.sh, run over stand-ins for the commands and scripts that
# its steps start: it runs every step it should, says which failed and which
# did not run, and exits non-zero when any failed.
#   tests/scripts/test_all_test.sh [REPOSITORY]
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the suite script beside stand-in scripts; cmake and ctest are
# stand-ins on PATH. Each stand-in notes that it ran, and fails when its step
# is named in FAILING_STEPS.
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$repo/scripts/test-all.sh" "$repo/scripts/jobs.sh" "$repo/scripts/lib.sh" "$work/repo/scripts/"
stand_in() {
  local path=$1 step=$2 condition=${3:-true}
  cat >"$path" <<STAND_IN
#!/usr/bin/env bash
if $condition; then
  echo $step >>"\$RAN"
  [[ " \$FAILING_STEPS " != *" $step "* ]] || exit 3
fi
exit 0
STAND_IN
  chmod +x "$path"
}
stand_in "$work/repo/scripts/setup.sh" setup
stand_in "$work/repo/scripts/lib-test.sh" scripts
stand_in "$work/repo/scripts/lint-cache-test.sh" scripts false
stand_in "$work/repo/scripts/lint.sh" lint
stand_in "$work/repo/scripts/test-windows.sh" windows
stand_in "$work/repo/scripts/sanitizers.sh" sanitizers
stand_in "$work/repo/scripts/fuzz.sh" fuzzing
stand_in "$work/repo/scripts/soak.sh" soak
stand_in "$work/bin/cmake" linux_build '[[ $1 == --build ]]'
stand_in "$work/bin/ctest" linux_tests
stand_in "$work/bin/ccache" ccache false

all="setup linux_build linux_tests scripts lint windows sanitizers fuzzing soak"
failures=0
# Failing steps | steps that run | exit status | last line
cases=(
  "|$all|0|suite: 9 passed, 0 failed"
  "lint windows|$all|1|suite: 7 passed, 2 failed (lint windows)"
  "linux_tests soak|$all|1|suite: 7 passed, 2 failed (linux_tests soak)"
  "linux_build|setup linux_build|1|suite: 1 passed, 1 failed (linux_build), 7 not run (linux_tests scripts lint windows sanitizers fuzzing soak)"
  "setup|setup|1|suite: 0 passed, 1 failed (setup), 8 not run (linux_build linux_tests scripts lint windows sanitizers fuzzing soak)"
)
for row in "${cases[@]}"; do
  IFS='|' read -r failing expected_ran expected_status expected_last <<<"$row"
  : >"$work/ran"
  status=0
  output=$(cd "$work/repo" && PATH="$work/bin:$PATH" RAN="$work/ran" FAILING_STEPS="$failing" \
    RACE_JOBS=1 bash scripts/test-all.sh 2>&1) || status=$?
  ran=$(xargs <"$work/ran")
  last=$(tail -n 1 <<<"$output")
  if [[ $ran != "$expected_ran" || $status != "$expected_status" || $last != "$expected_last" ]]; then
    failures=$((failures + 1))
    printf 'failing steps "%s":\n  ran:    %s\n  wanted: %s\n  exit status %s, wanted %s\n' \
      "$failing" "$ran" "$expected_ran" "$status" "$expected_status"
    printf '  last line: %s\n  wanted:    %s\n  output:\n%s\n' "$last" "$expected_last" "$output"
  fi
done
if ((failures > 0)); then
  echo "$failures of ${#cases[@]} cases failed"
  exit 1
fi
echo "all ${#cases[@]} cases passed"
