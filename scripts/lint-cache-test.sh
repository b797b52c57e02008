#!/usr/bin/env bash
# Tests for the clang-tidy cache's keys (scripts/lint-cache.sh) on a small
# project of its own, three units and a header, copied into two folders: which
# changes give a unit a new key, and which do not. Preprocesses with clang++;
# runs no clang-tidy checks. Needs clang, clang-tidy and jq.
set -euo pipefail
# shellcheck source=scripts/lint-cache.sh
source "$(dirname "$0")/lint-cache.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  if [[ $2 != "$3" ]]; then
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

# A project in FOLDER: main.cpp, other.cpp and listed.cpp, of which only
# main.cpp includes part.hpp; main.cpp is in the database twice, with two
# values of a macro. listed.cpp takes a string with a blank in it from its
# command, quoted as CMake quotes it: a backslash-escaped quote within double
# quotes.
make_project() {
  local folder=$1
  mkdir -p "$folder/src" "$folder/build"
  printf 'Checks: "-*,cppcoreguidelines-macro-usage"\n' >"$folder/.clang-tidy"
  cat >"$folder/src/part.hpp" <<'EOF'
#pragma once
// The part's value.
inline int part() { return 1; }
EOF
  cat >"$folder/src/main.cpp" <<'EOF'
#include "part.hpp"
// Where the program starts.
int main() { return part() + WIDTH; } // NOLINT(readability-magic-numbers)
EOF
  printf 'int other() { return 2; }\n' >"$folder/src/other.cpp"
  printf 'const char *listed() { return LIST; }\n' >"$folder/src/listed.cpp"
  local d=$folder/build s=$folder/src
  cat >"$d/compile_commands.json" <<EOF
[
  { "directory": "$d", "file": "$s/main.cpp",
    "command": "clang++ -DWIDTH=1 '-DNAME=\\"a b\\"' -I$s -std=c++20 -o main.o -c $s/main.cpp" },
  { "directory": "$d", "file": "$s/main.cpp",
    "command": "clang++ -DWIDTH=2 -I$s -std=c++20 -o main2.o -c $s/main.cpp" },
  { "directory": "$d", "file": "$s/other.cpp",
    "command": "clang++ -I$s -std=c++20 -o other.o -c $s/other.cpp" },
  { "directory": "$d", "file": "$s/listed.cpp",
    "command": "clang++ -DLIST=\\"\\\\\\"two words\\\\\\"\\" -std=c++20 -o listed.o -c $s/listed.cpp" }
]
EOF
}

# The keys of main.cpp, other.cpp and listed.cpp in FOLDER, on one line.
keys() {
  local root=$1 build=$1/build tidy_identity main other listed
  tidy_identity=$(lint_identity)
  main=$(lint_key "$root/src/main.cpp" "$work/text") || main="none"
  other=$(lint_key "$root/src/other.cpp" "$work/text") || other="none"
  listed=$(lint_key "$root/src/listed.cpp" "$work/text") || listed="none"
  echo "$main $other $listed"
}

make_project "$work/one"
make_project "$work/two"
read -r main other listed <<<"$(keys "$work/one")"
expect "a unit has a key" 64 "${#main}"
expect "a unit whose command quotes a definition as CMake does has a key" 64 "${#listed}"
expect "units have keys of their own" different "$([[ $main != "$other" && $other != "$listed" ]] && echo different || echo same)"
expect "a unit's keys do not change from run to run" "$main $other $listed" "$(keys "$work/one")"
expect "a clone in another folder has the same keys" "$main $other $listed" "$(keys "$work/two")"

# Each change to the second folder's project, and whether it gives each of
# the three units a new key; the change is undone after it.
changed() {
  local now now_main now_other now_listed
  read -r now_main now_other now_listed <<<"$(keys "$work/two")"
  now="$([[ $now_main != "$main" ]] && echo new || echo same)"
  now+=" $([[ $now_other != "$other" ]] && echo new || echo same)"
  now+=" $([[ $now_listed != "$listed" ]] && echo new || echo same)"
  expect "$1" "$2" "$now"
  rm -rf "$work/two"
  make_project "$work/two"
}
sed -i 's/Where the program starts/Where it starts/' "$work/two/src/main.cpp"
changed "a comment in a unit: that unit is checked again" "new same same"
sed -i 's/The part.s value/What the part is worth/' "$work/two/src/part.hpp"
changed "a comment in a header: its includers are checked again" "new same same"
sed -i 's| // NOLINT.*||' "$work/two/src/main.cpp"
changed "a NOLINT taken away: the unit is checked again" "new same same"
printf '#define UNUSED 1\n' >>"$work/two/src/part.hpp"
changed "an unused macro defined: its includers are checked again" "new same same"
sed -i 's/-DWIDTH=2/-DWIDTH=3/' "$work/two/build/compile_commands.json"
changed "a macro's value in the second command: the unit is checked again" "new same same"
sed -i 's/two words/two other words/' "$work/two/build/compile_commands.json"
changed "a quoted definition's value: the unit is checked again" "same same new"
sed -i 's/-std=c++20 -o other.o/-std=c++17 -o other.o/' "$work/two/build/compile_commands.json"
changed "another language standard: the unit is checked again" "same new same"
printf 'WarningsAsErrors: "*"\n' >>"$work/two/.clang-tidy"
changed "another configuration: every unit is checked again" "new new new"
printf '#include "missing.hpp"\n' >>"$work/two/src/other.cpp"
read -r _ now_other _ <<<"$(keys "$work/two")"
expect "a unit that cannot be preprocessed has no key: it is checked" none "$now_other"

if ((failures > 0)); then
  echo "lint-cache-test: $failures failed" >&2
  exit 1
fi
echo "lint-cache-test: passed"
