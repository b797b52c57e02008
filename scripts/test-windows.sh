#!/usr/bin/env bash
# The Windows job: cross-builds every target for 64-bit Windows with
# mingw-w64 and runs the whole test suite under Wine.
#
#   scripts/test-windows.sh
#
# Needs the packages that scripts/setup.sh installs; installs nothing itself.
# Keeps the Windows dependencies and a private Wine prefix under ~/.cache
# (RACE_WINDOWS_CACHE overrides), reused from run to run, and builds with the
# mingw preset into build-win, RACE_JOBS jobs at a time. Runs unattended: no
# input, no display. Exits with ctest's status.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${RACE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk-race-windows}
source "$repo/scripts/lib.sh"
wine_dir=/usr/lib/wine

export MINGW_PREFIX=$cache_root/mingw-deps
export WINEPREFIX=$cache_root/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko: the prefix would try to download and install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# wine64 and wineserver live here on Debian; /usr/bin/wine is a wrapper that
# complains about the missing 32-bit Wine.
export PATH=$wine_dir:$PATH

log() { printf 'test-windows: %s\n' "$*" >&2; }

phase_started=$SECONDS
phase_done() {
  log "$1 took $((SECONDS - phase_started)) s"
  phase_started=$SECONDS
}

require_tools() {
  local missing=()
  for tool in x86_64-w64-mingw32-g++-posix cmake ctest ninja "$wine_dir/wine64" "$wine_dir/wineserver"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  if ((${#missing[@]} > 0)); then
    log "missing: ${missing[*]} (run scripts/setup.sh first)"
    exit 1
  fi
}

stop_wine() {
  # With WINEPREFIX set, this stops this prefix's server and whatever still
  # runs under it, and no other prefix's.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# A persistent server keeps Wine warm between the many programs the tests
# start. Its first client starts Wine's services, which keep that client's
# output streams open for as long as they run; so the first client is
# wineboot with its streams in a file, never ctest or ninja, whose pipes
# would then stay open until the server stops.
start_wine() {
  mkdir -p "$WINEPREFIX"
  stop_wine # a server left by an interrupted run
  trap stop_wine EXIT
  trap 'exit 130' INT TERM HUP
  # Neither may hold the run lock (descriptor 9): a server left running by
  # an interrupted run would keep every later run waiting.
  wineserver -p </dev/null >/dev/null 2>&1 9>&-
  wine64 wineboot -i </dev/null >"$cache_root/wineboot.log" 2>&1 9>&- &
  wineboot_pid=$!
}

main() {
  cd "$repo"
  require_tools
  mkdir -p "$cache_root"
  # One run at a time: runs share the prefix and its server.
  exec 9>"$cache_root/run.lock"
  flock 9

  start_wine
  "$repo/scripts/windows-deps.sh" "$MINGW_PREFIX"
  phase_done "dependencies"
  # The preset takes MINGW_PREFIX from the environment.
  configure_and_build mingw
  phase_done "build"
  if ! wait "$wineboot_pid"; then
    cat "$cache_root/wineboot.log" >&2
    log "wineboot failed"
    exit 1
  fi
  phase_done "waiting for Wine"
  local status=0
  ctest --preset mingw -j "$race_jobs" || status=$?
  if ((status != 0)) && rerun_silent_launch_failures; then
    status=0
  fi
  phase_done "tests"
  return "$status"
}

# Now and then a program started through wine64 ends at once with a failure
# status and without a byte of output, not even GoogleTest's first line: it
# failed to start. The cause that was traced (the shared user data page's
# address taken by the randomised heap) is avoided by running wine64 under
# setarch -R (see the toolchain file), where the system allows it; what else
# may do it is not known, and neither is why a system call now and then fails
# with Wine's "Internal error" (os error 1359) under load. When every
# failed test failed one of these ways, they are run once more, and the step
# fails if any fails again; they are named either way. Any other failure
# stands.
rerun_silent_launch_failures() {
  rerun_failures mingw "$(failed_tests build-win stands '' 'Internal error\. \(os error 1359\)')" \
    "ended at once with no output (a failed start) or with Wine's internal error"
}

main "$@"
