#!/usr/bin/env bash
# The whole test suite: the Linux build with all tests, the Windows build
# under Wine, the suite again under the sanitizers, a bounded fuzzing run,
# and a short soak of the race case against the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --all

steps=0
step() {
  steps=$((steps + 1))
  printf '\n== %s (%s)\n' "$1" "$(date +%T)"
}

step "Linux: build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 --timeout 300

step "Windows: cross-build and test under Wine"
scripts/test-windows.sh

step "Sanitizers: AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer"
scripts/sanitizers.sh address thread

step "Fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

step "Soak"
SOAK_BUILD=build scripts/soak.sh "${SOAK_RUNS:-100}"

echo "suite: $steps passed, 0 failed"
