#!/usr/bin/env bash
# The whole Linux suite built with clang under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
#   scripts/sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
if ((${#kinds[@]} == 0)); then
  kinds=(address thread)
fi

for kind in "${kinds[@]}"; do
  case "$kind" in
  address | thread) ;;
  *)
    echo "unknown sanitizer: $kind" >&2
    exit 2
    ;;
  esac
  build="build-$kind"
  echo "== $kind sanitizer"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRACE_SANITIZER="$kind" >/dev/null
  cmake --build "$build" -j2
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
done
