#!/usr/bin/env bash
# The whole Linux suite built with clang under AddressSanitizer with
# UndefinedBehaviorSanitizer (the asan-ubsan preset), and under
# ThreadSanitizer (the tsan preset). Runs every kind asked for, and fails
# when any of them failed.
#   scripts/sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

kinds=("$@")
if ((${#kinds[@]} == 0)); then
  kinds=(address thread)
fi

presets=()
for kind in "${kinds[@]}"; do
  case "$kind" in
  address) presets+=(asan-ubsan) ;;
  thread) presets+=(tsan) ;;
  *)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
  esac
done

# The failed tests of the last ctest run in a build folder, one per line,
# each marked "report" when its output holds a sanitizer's report and "slow"
# otherwise.
classify_failures() {
  awk '
    / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); sub(/  # .*$/, "", name); report = 0 }
    /ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:/ { report = 1 }
    /^Test Failed\.$/ { print (report ? "report " : "slow ") name }
  ' "$1/Testing/Temporary/LastTest.log"
}

# A sanitizer slows the programs it watches several times over, and the race
# case keeps fixed waits; on a busy machine a test may miss one of them. When
# no failed test printed a sanitizer's report, the failed tests run once more,
# named, and the step fails if any fails again. A report always stands.
run_tests() {
  local preset=$1 build=build-$1
  ctest --preset "$preset" -j "$race_jobs" && return 0
  local failures
  failures=$(classify_failures "$build")
  if [[ -z $failures ]] || grep -q '^report ' <<<"$failures"; then
    return 1
  fi
  echo "sanitizers: these tests failed without a sanitizer's report; running them once more:" >&2
  sed 's/^slow /  /' <<<"$failures" >&2
  ctest --preset "$preset" --rerun-failed --output-on-failure
}

failed=()
for preset in "${presets[@]}"; do
  echo "== $preset"
  if ! (cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$race_jobs" &&
    run_tests "$preset"); then
    failed+=("$preset")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "sanitizers: failed under ${failed[*]}" >&2
  exit 1
fi
