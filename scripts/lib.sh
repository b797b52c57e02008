# shellcheck shell=bash
# Sourced by the scripts that build or test, from the root of the clone: what
# they share. race_jobs (scripts/jobs.sh) is how many jobs they run at a time.
# shellcheck source=scripts/jobs.sh
source "$(dirname "${BASH_SOURCE[0]}")/jobs.sh"

# Configures PRESET and builds it, race_jobs jobs at a time. The arguments
# before a "--" go to the configuring (-DNAME=VALUE), those after it to the
# build (--target NAME). The configuring says nothing unless it fails.
configure_and_build() {
  local preset=$1 configure=()
  shift
  while (($# > 0)) && [[ $1 != -- ]]; do
    configure+=("$1")
    shift
  done
  if (($# > 0)); then
    shift
  fi
  cmake --preset "$preset" "${configure[@]}" >/dev/null &&
    cmake --build --preset "$preset" -j "$race_jobs" "$@"
}

# The failed tests of the last ctest run in the build folder BUILD, one a
# line: "stands NAME" for a failure that stands, "again NAME" for one that may
# pass when run once more. A failure stands when a line of the test's output
# matches STANDS (an extended regular expression; empty: none does). It may
# pass again when the test printed nothing at all (it failed to start), when
# a line matches AGAIN (empty: none does), or when OTHERWISE is "again".
#   failed_tests BUILD OTHERWISE STANDS AGAIN
failed_tests() {
  awk -v otherwise="$2" -v stands="$3" -v again="$4" '
    / Testing: / {
      name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); sub(/  # .*$/, "", name)
      verdict = ""; silent = 0; output = -1
    }
    /^Output:$/ { output = NR }
    output > 0 && NR == output + 2 { silent = ($0 == "<end of output>") }
    stands != "" && $0 ~ stands { verdict = "stands" }
    again != "" && $0 ~ again && verdict == "" { verdict = "again" }
    /^Test Failed\.$/ {
      if (verdict == "") verdict = silent ? "again" : otherwise
      print verdict " " name
    }
  ' "$1/Testing/Temporary/LastTest.log"
}

# Runs the failed tests of the last ctest run of PRESET once more, named,
# when every one of FAILURES (as failed_tests prints them) may pass again,
# and fails if any fails again; fails at once when any failure stands. WHY
# says what the failures have in common. Further arguments go to ctest.
#   rerun_failures PRESET FAILURES WHY [CTEST_OPTION...]
rerun_failures() {
  local preset=$1 failures=$2 why=$3 script=${0##*/}
  shift 3
  if [[ -z $failures ]] || grep -q '^stands ' <<<"$failures"; then
    return 1
  fi
  printf '%s: these tests %s; running them once more:\n' "${script%.sh}" "$why" >&2
  sed 's/^again /  /' <<<"$failures" >&2
  ctest --preset "$preset" --rerun-failed "$@"
}
