#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for SECONDS
# (default 30). Exits non-zero when a target finds a fault; the input that
# shows it is kept in build-fuzz/findings.
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root/fuzz" -B "$build" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2

status=0
for fuzzer in text_fuzzer line_reader_fuzzer; do
  corpus="$build/corpus/$fuzzer"
  findings="$build/findings"
  mkdir -p "$corpus" "$findings"
  echo "== $fuzzer: $seconds s"
  if ! "$build/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$fuzzer-" "$corpus" "$root/fuzz/seeds/$fuzzer"; then
    echo "== $fuzzer found a fault; see $findings" >&2
    status=1
  fi
done
exit "$status"
