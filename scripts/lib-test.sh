#!/usr/bin/env bash
# Tests for scripts/lib.sh on a small CMake project of its own, in a
# temporary folder: the building preamble, the choice of which failed tests
# may run once more, and that rerun. Needs cmake, ctest and ninja.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  local what=$1 expected=$2 actual=$3
  if [[ $actual != "$expected" ]]; then
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$what" "${expected//$'\n'/ | }" "${actual//$'\n'/ | }" >&2
    failures=$((failures + 1))
  fi
}

# The sample: tests that fail in the ways the scripts tell apart, and one
# that fails the first time only.
cat >"$work/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(sample NONE)
enable_testing()
set(MARK "unset" CACHE STRING "")
add_custom_target(mark ALL COMMAND ${CMAKE_COMMAND} -E echo ${MARK} > ${CMAKE_BINARY_DIR}/mark)
add_custom_target(other ALL COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/other)
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME silent COMMAND sh -c "exit 3")
add_test(NAME loud COMMAND sh -c "echo 'Expected: 1, actual: 2'; exit 1")
add_test(NAME report_first COMMAND sh -c "echo 'x.cpp:3:5: runtime error: signed integer overflow'; exit 1")
add_test(NAME report_after_wine COMMAND sh -c "echo 'Internal error. (os error 1359)'; echo '==1==ERROR: AddressSanitizer: heap-use-after-free'; exit 1")
add_test(NAME wine_first COMMAND sh -c "echo 'Internal error. (os error 1359)'; exit 1")
add_test(NAME once COMMAND sh -c "test -e once || { touch once; exit 1; }")
EOF
cat >"$work/CMakePresets.json" <<'EOF'
{
  "version": 6,
  "configurePresets": [{ "name": "sample", "generator": "Ninja", "binaryDir": "${sourceDir}/build" }],
  "buildPresets": [{ "name": "sample", "configurePreset": "sample" }],
  "testPresets": [{ "name": "sample", "configurePreset": "sample" }]
}
EOF
cd "$work"

# Configure options before "--", build options after it.
configure_and_build sample -DMARK=given -- --target mark >/dev/null
expect "the configure option reaches the build" given "$(cat build/mark)"
expect "only the named target is built" absent "$([[ -e build/other ]] && echo present || echo absent)"
configure_and_build sample >/dev/null
expect "without a target, every target is built" present "$([[ -e build/other ]] && echo present || echo absent)"

ctest --preset sample >/dev/null 2>&1 && expect "the sample's ctest run fails" failed passed

sanitizer_reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:'
expect "a sanitizer's report stands, any other failure may pass again" "again silent
again loud
stands report_first
stands report_after_wine
again wine_first
again once" "$(failed_tests build again "$sanitizer_reports" '')"
expect "a failed start or Wine's internal error may pass again, any other failure stands" "again silent
stands loud
stands report_first
again report_after_wine
again wine_first
again once" "$(failed_tests build stands '' 'Internal error\. \(os error 1359\)')"

# One failure that stands: nothing runs again.
rm -f build/once
status=0
rerun_failures sample "$(failed_tests build stands '' 'Internal error\. \(os error 1359\)')" "failed" 2>/dev/null || status=$?
expect "a failure that stands fails the rerun" 1 "$status"
expect "nothing ran again" absent "$([[ -e build/once ]] && echo present || echo absent)"

# Every failure may pass again: they run once more, and the rerun fails
# because some fail again.
status=0
rerun_failures sample "$(failed_tests build again "$sanitizer_reports" '' | grep -v report_)" "failed" >/dev/null 2>&1 || status=$?
expect "tests that fail again fail the rerun" 8 "$status"
expect "the failed tests ran again" present "$([[ -e build/once ]] && echo present || echo absent)"

# Only the test that fails the first time: the rerun passes.
ctest --preset sample -R '^once$' >/dev/null 2>&1 || true
rm -f build/once
ctest --preset sample -R '^once$' >/dev/null 2>&1 || true
status=0
rerun_failures sample "$(failed_tests build stands '' '')" "failed" >/dev/null 2>&1 || status=$?
expect "a test that passes when run again passes the rerun" 0 "$status"

if ((failures > 0)); then
  echo "lib-test: $failures failed" >&2
  exit 1
fi
echo "lib-test: passed"
