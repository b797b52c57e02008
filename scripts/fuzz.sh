#!/usr/bin/env bash
# Builds the fuzz targets with clang (the fuzz preset, into build-fuzz),
# replays their seeds, and runs each for SECONDS (default 30). Exits non-zero
# when a target finds a fault; the input that shows it is kept in
# build-fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

build="build-fuzz"
configure_and_build fuzz
ctest --preset fuzz -j "$race_jobs"

status=0
for fuzzer in text_fuzzer line_reader_fuzzer picture_fuzzer; do
  corpus="$build/corpus/$fuzzer"
  findings="$build/findings"
  mkdir -p "$corpus" "$findings"
  echo "== $fuzzer: $seconds s"
  if ! "$build/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$fuzzer-" "$corpus" "fuzz/seeds/$fuzzer"; then
    echo "== $fuzzer found a fault; see $findings" >&2
    status=1
  fi
done
exit "$status"
