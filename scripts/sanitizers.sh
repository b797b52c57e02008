#!/usr/bin/env bash
# The whole Linux suite built with clang under AddressSanitizer with
# UndefinedBehaviorSanitizer (the asan-ubsan preset), and under
# ThreadSanitizer (the tsan preset). Runs every kind asked for, and fails
# when any of them failed.
#   scripts/sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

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

# A sanitizer slows the programs it watches several times over, and the race
# case keeps fixed waits; on a busy machine a test may miss one of them. When
# no failed test printed a sanitizer's report, the failed tests run once more,
# named, and the step fails if any fails again. A report always stands.
run_tests() {
  local preset=$1
  ctest --preset "$preset" -j "$race_jobs" && return 0
  local reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'
  rerun_failures "$preset" "$(failed_tests "build-$preset" again "$reports" '')" \
    "failed without a sanitizer's report" --output-on-failure
}

failed=()
for preset in "${presets[@]}"; do
  echo "== $preset"
  if ! (configure_and_build "$preset" && run_tests "$preset"); then
    failed+=("$preset")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "sanitizers: failed under ${failed[*]}" >&2
  exit 1
fi
