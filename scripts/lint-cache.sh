# shellcheck shell=bash
# shellcheck disable=SC2154 # root, build and tidy_identity come from the caller
# Sourced by scripts/lint.sh: the keys of its clang-tidy result cache. A
# unit's key is the hash of its preprocessed text and compile commands (paths
# within the clone made relative, so that a clone in another folder finds the
# same keys), the text of every project file it includes (comments too: a
# NOLINT is a comment, and preprocessing drops comments), and what every key
# shares: .clang-tidy and clang-tidy's version. Needs, set by the caller:
#   root   the clone's root folder, with .clang-tidy
#   build  the build folder with compile_commands.json
# and, for lint_key, tidy_identity as lint_identity prints it.

# What every key shares: a change to any of it checks every unit again.
lint_identity() {
  printf 'race-lint 1\n' && clang-tidy --version && cat "$root/.clang-tidy"
}

# The key of UNIT (a source file's full path) on standard output; fails when
# the unit has no compile command or one of them cannot be preprocessed.
# WORK names a file to keep the preprocessed text in for a moment.
#   lint_key UNIT WORK
lint_key() {
  (
    set -o pipefail
    key_text "$1" "$2" | ROOT="$root" perl -pe 's/\Q$ENV{ROOT}\E/<root>/g' | sha256sum | cut -d' ' -f1
  )
}

# The text a unit's key is the hash of. The database may hold several
# commands for one unit (the same source built with other macros): the key
# covers them all, as clang-tidy checks them all.
key_text() {
  local unit=$1 preprocessed=$2 directory command words=() included=() commands=0
  printf '%s\n' "$tidy_identity"
  while read -r directory && read -r command; do
    commands=$((commands + 1))
    # Perl's shellwords splits the command into words as the shell that runs
    # it would, running nothing. (xargs is no shell: it takes no backslash
    # within double quotes, where CMake escapes the quotes of a string
    # definition.)
    mapfile -d '' words < <(perl -MText::ParseWords -0777 -ne 'print map { "$_\0" } shellwords($_)' <<<"$command")
    printf '%s\n' "$directory" "${words[*]}"
    preprocess "$directory" "${words[@]}" >"$preprocessed" || return 1
    cat "$preprocessed"
    mapfile -t -O "${#included[@]}" included < <(sed -n 's/^# [0-9]* "\(.*\)".*$/\1/p' "$preprocessed" |
      awk -v prefix="$root/" 'index($0, prefix) == 1' | sort -u)
  done < <(jq -r --arg file "$unit" '.[] | select(.file == $file) | .directory, .command' \
    "$build/compile_commands.json")
  rm -f "$preprocessed"
  ((commands > 0)) || return 1
  mapfile -t included < <(printf '%s\n' "${included[@]}" | sort -u)
  for file in "${included[@]}"; do
    printf '== %s\n' "$file"
    cat "$file"
  done
}

# Runs a compile command without its object file, for the preprocessed text.
# Its line markers name the included files.
preprocess() {
  local directory=$1 words=()
  shift
  while (($# > 0)); do
    case $1 in
    -o) shift ;;
    -c) ;;
    *) words+=("$1") ;;
    esac
    shift
  done
  (cd "$directory" && "${words[@]}" -E -o - 2>/dev/null)
}
