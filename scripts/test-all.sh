#!/usr/bin/env bash
# The whole test suite: the Linux build with all tests, then the Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --all

echo "== Linux: build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2 --timeout 300

if [[ -x scripts/test-windows.sh ]]; then
  echo "== Windows (cross-built, run under Wine)"
  scripts/test-windows.sh
fi
