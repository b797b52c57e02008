#!/usr/bin/env bash
# The whole test suite: the Linux build with all tests, the scripts' own tests,
# the lint step, the Windows build under Wine, the suite again under the
# sanitizers, a bounded fuzzing run, and a short soak of the race case against
# the stand-in.
#
# Every step runs, also after another one failed, except after a failed set-up
# or Linux build: the steps after those would fail the same way, so they are
# named as not run. Each step's output is kept in build-logs/; the summary
# repeats what a failed step's log names as failed, so that the last lines of
# the suite's output say which tests failed. Below the steps, the summary
# gives the hit rates of the compiler cache (its statistics are zeroed when
# the suite starts) and of the lint step's clang-tidy cache. The last line
# sums up; the exit status is 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

steps=(setup linux_build linux_tests scripts lint windows sanitizers fuzzing soak)
declare -A titles=(
  [setup]="Set-up: the Debian packages"
  [linux_build]="Linux: build"
  [linux_tests]="Linux: tests"
  [scripts]="Scripts: the tests of the shell library and of the lint cache's keys"
  [lint]="Lint: clang-format and clang-tidy"
  [windows]="Windows: cross-build and test under Wine"
  [sanitizers]="Sanitizers: AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer"
  [fuzzing]="Fuzzing"
  [soak]="Soak"
)
# Steps whose failure leaves nothing worth running after them.
declare -A needed_by_the_rest=([setup]=1 [linux_build]=1)

# Each step is one command, or commands joined with &&: a step's first
# failing command ends it with that command's status.
step_setup() { scripts/setup.sh --all; }
step_linux_build() { configure_and_build default; }
step_linux_tests() { ctest --preset default -j "$race_jobs"; }
step_scripts() { scripts/lib-test.sh && scripts/lint-cache-test.sh; }
step_lint() { scripts/lint.sh; }
step_windows() { scripts/test-windows.sh; }
step_sanitizers() { scripts/sanitizers.sh address thread; }
step_fuzzing() { scripts/fuzz.sh "${FUZZ_SECONDS:-30}"; }
step_soak() { scripts/soak.sh "${SOAK_RUNS:-100}"; }

trap 'printf "\nsuite: interrupted\n"; exit 130' INT TERM HUP

logs=build-logs
mkdir -p "$logs"

# The lines of a step's log that name what failed: ctest's list of failed
# tests, GoogleTest's failed cases, compiler errors and the scripts' own
# FAILED lines; at most 40 of them, the last ones.
what_failed() {
  grep -a -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)|\[  FAILED  \]|: error:|FAILED' "$1" |
    tail -n 40 | sed 's/^/    /' || true
}

# The compiler cache's hits and misses since the suite started, from its
# statistics.
compiler_cache_rate() {
  local stats
  if ! command -v ccache >/dev/null; then
    echo "ccache: not installed"
  elif ! stats=$(ccache --print-stats 2>/dev/null); then
    echo "ccache:"
    ccache -s | sed 's/^/    /'
  else
    awk -F '\t' '
      $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
      $1 == "cache_miss" { misses += $2 }
      END {
        printf "ccache: %d of %d compilations from the cache", hits, hits + misses
        if (hits + misses > 0) printf " (%d %%)", 100 * hits / (hits + misses)
        print ""
      }' <<<"$stats"
  fi
}

# The lint step's own line on its clang-tidy cache.
lint_cache_rate() {
  grep -a -m 1 '^clang-tidy cache: ' "$logs/lint.log" 2>/dev/null || echo "clang-tidy cache: lint did not get that far"
}

if command -v ccache >/dev/null; then
  ccache -z >/dev/null
fi
rm -f "$logs/lint.log"
passed=()
failed=()
not_run=()
results=()
stopped=false
suite_started=$SECONDS
for step in "${steps[@]}"; do
  if $stopped; then
    not_run+=("$step")
    results+=("$(printf '  %-7s %7s  %s' 'not run' '' "${titles[$step]}")")
    continue
  fi
  printf '\n== %s (%s)\n' "${titles[$step]}" "$(date +%T)"
  started=$SECONDS
  status=0
  "step_$step" 2>&1 | tee "$logs/$step.log" || status=$?
  took=$((SECONDS - started))
  if ((status == 0)); then
    passed+=("$step")
    results+=("$(printf '  %-7s %5d s  %s' passed "$took" "${titles[$step]}")")
    continue
  fi
  failed+=("$step")
  results+=("$(printf '  %-7s %5d s  %s (exit status %d)' FAILED "$took" "${titles[$step]}" "$status")")
  named=$(what_failed "$logs/$step.log")
  if [[ -n $named ]]; then
    results+=("$named")
  fi
  printf '== %s: FAILED with exit status %d\n' "${titles[$step]}" "$status"
  if [[ -n ${needed_by_the_rest[$step]:-} ]]; then
    printf '== the steps after it need it and would fail the same way: not run\n'
    stopped=true
  fi
done

printf '\n== summary, %d s in all\n' "$((SECONDS - suite_started))"
printf '%s\n' "${results[@]}"
printf '  %s\n' "$(compiler_cache_rate)" "$(lint_cache_rate)"
summary="suite: ${#passed[@]} passed, ${#failed[@]} failed"
if ((${#failed[@]} > 0)); then
  summary+=" (${failed[*]})"
fi
if ((${#not_run[@]} > 0)); then
  summary+=", ${#not_run[@]} not run (${not_run[*]})"
fi
echo "$summary"
((${#failed[@]} == 0))
