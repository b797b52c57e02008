#!/usr/bin/env bash
# The lint step: every C++ file in git must be formatted as .clang-format
# says, and clang-tidy (.clang-tidy) must find nothing in any translation unit
# of the project's Linux build (the lint preset: every target, benchmarks and
# fuzz targets included), RACE_JOBS of them at a time. Exits non-zero on any
# finding of either. Needs the packages of scripts/setup.sh --all; installs
# nothing.
#
# A unit that clang-tidy found clean is not checked again while its key is
# unchanged: the hash of its preprocessed text, of the project files it
# includes, of .clang-tidy and of clang-tidy's version (scripts/lint-cache.sh),
# the same in a clone in another folder. The keys of clean units are kept in
# RACE_LINT_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/race-lint); a unit with
# findings is checked every time.
#   scripts/lint.sh            everything
#   scripts/lint.sh PATH...    clang-tidy only over the units in these files or folders
set -euo pipefail
paths=()
for path in "$@"; do
  paths+=("$(realpath -- "$path")")
done
cd "$(dirname "$0")/.."
source scripts/jobs.sh
source scripts/lint-cache.sh

build="build-lint"
status=0

echo "== clang-format"
mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: the files above are not formatted; clang-format -i FILE formats one" >&2
  status=1
fi

echo "== clang-tidy"
mkdir -p "$build"
if ! cmake --preset lint >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "lint: the lint build could not be configured" >&2
  exit 1
fi
# Every translation unit of the project, once; the database names some twice
# (the fuzz targets compile support sources of their own).
root=$(pwd)
mapfile -t units < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  grep "^$root/" | grep -v "^$root/build" | sort -u)
if ((${#paths[@]} > 0)); then
  wanted=()
  for unit in "${units[@]}"; do
    for path in "${paths[@]}"; do
      if [[ $unit == "$path" || $unit == "$path"/* ]]; then
        wanted+=("$unit")
        break
      fi
    done
  done
  units=("${wanted[@]}")
fi
if ((${#units[@]} == 0)); then
  echo "lint: no translation units to check in $build/compile_commands.json" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
cache=${RACE_LINT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/race-lint}
mkdir -p "$cache"
# Keys not used for a month belong to code long gone. Only files named as
# keys are removed, whatever folder RACE_LINT_CACHE names.
find "$cache" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{64}(\.[0-9]+)?' \
  -mtime +30 -delete
tidy_identity=$(lint_identity)

# Checks one unit, unless the cache knows its key as clean; its findings are
# printed whole, one unit at a time, without clang-tidy's count of the
# warnings it did not show.
tidy_unit() {
  local log key status=0
  log="$logs/$(printf '%s' "$1" | tr / _).log"
  if ! key=$(lint_key "$1" "$log.i"); then
    key=""
  elif [[ -e $cache/$key ]]; then
    touch "$cache/$key" "$log.unchanged"
    return
  fi
  clang-tidy -p "$build" --quiet "$1" >"$log.all" 2>&1 || status=$?
  grep -v '^[0-9]* warnings\{0,1\} generated\.$' "$log.all" >"$log" || true
  if ((status != 0)); then
    touch "$log.failed"
    flock "$logs/print.lock" cat "$log"
  elif [[ -n $key && ! -s $log ]]; then
    printf '%s\n' "${1#"$root"/}" >"$cache/$key.$$" && mv "$cache/$key.$$" "$cache/$key"
  fi
}
export -f tidy_unit lint_key key_text preprocess
export build logs cache root tidy_identity
started=$SECONDS
if ! printf '%s\0' "${units[@]}" | xargs -0 -n 1 -P "$race_jobs" bash -c 'tidy_unit "$1"' tidy_unit; then
  echo "lint: clang-tidy could not be run" >&2
  exit 1
fi
unchanged=$(find "$logs" -name '*.unchanged' | wc -l)
echo "clang-tidy cache: $unchanged of ${#units[@]} units unchanged"
failed=$(find "$logs" -name '*.failed' | wc -l)
echo "clang-tidy: ${#units[@]} translation units in $((SECONDS - started)) s, $failed with findings"
if ((failed > 0)); then
  # Each finding once, also where a header shows it in several units.
  echo "findings by check:"
  cat "$logs"/*.log | grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\]$' | sort -u |
    sed -E 's/.*\[([^]]+)\]$/\1/; s/,-warnings-as-errors$//' | sort | uniq -c | sort -rn
  status=1
fi
exit "$status"
