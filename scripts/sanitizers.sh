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

failed=()
for preset in "${presets[@]}"; do
  echo "== $preset"
  if ! (cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$race_jobs" &&
    ctest --preset "$preset" -j "$race_jobs"); then
    failed+=("$preset")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "sanitizers: failed under ${failed[*]}" >&2
  exit 1
fi
