#!/usr/bin/env bash
# Prepares the Windows (mingw-w64) builds of the project's dependencies in a
# prefix, from Debian packages only:
#   - GoogleTest, built from Debian's sources in /usr/src/googletest;
#   - nlohmann/json, staged from its Debian package (header-only);
#   - utf8proc, built from Debian's source package, fetched with apt-get
#     source through a private apt configuration (the system's apt sources,
#     lists and caches are left untouched).
#
# Usage: scripts/windows-deps.sh [PREFIX]
#   PREFIX defaults to $MINGW_PREFIX, else to a folder under ~/.cache.
#
# Idempotent: a stamp records what the prefix was built from; when nothing
# changed the script does nothing. Needs the packages that scripts/setup.sh
# installs (mingw-w64, cmake, ninja, googletest, nlohmann-json3-dev, dpkg-dev)
# and, only while utf8proc is not built yet, Debian's package archive.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${RACE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk-race-windows}
prefix=${1:-${MINGW_PREFIX:-$cache_root/mingw-deps}}
toolchain=$repo/cmake/mingw-w64-x86_64.cmake
source "$repo/scripts/jobs.sh"

log() { printf 'windows-deps: %s\n' "$*" >&2; }

package_version() {
  dpkg-query -W -f '${Version}' "$1" 2>/dev/null || echo none
}

# What the prefix is built from; a change to any of it rebuilds the prefix.
fingerprint() {
  echo "googletest $(package_version googletest)"
  echo "nlohmann-json3-dev $(package_version nlohmann-json3-dev)"
  echo "compiler $(package_version g++-mingw-w64-x86-64-posix)"
  echo "mingw-w64 $(package_version mingw-w64-x86-64-dev)"
  # Debian's utf8proc, which the source package fetched below follows.
  echo "libutf8proc-dev $(package_version libutf8proc-dev)"
  sha256sum "$toolchain" "${BASH_SOURCE[0]}" | cut -d' ' -f1
}

configure_and_install() {
  local source=$1 build=$2 generator=()
  shift 2
  if command -v ninja >/dev/null; then generator=(-G Ninja); fi
  cmake -S "$source" -B "$build" "${generator[@]}" -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DMINGW_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; return 1; }
  cmake --build "$build" --target install -j "$race_jobs" >>"$build.log" 2>&1 ||
    { cat "$build.log" >&2; return 1; }
}

stage_nlohmann_json() {
  log "staging nlohmann/json"
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -a /usr/include/nlohmann "$prefix/include/"
  # The package's config computes its prefix from its own location, so the
  # copy points at the staged headers, never at the host's /usr/include.
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

build_googletest() {
  log "building GoogleTest"
  configure_and_install /usr/src/googletest "$work/googletest" -DINSTALL_GTEST=ON
}

# A private apt configuration that reads Debian's source indexes into $work:
# the system's source lists, index lists, caches and update hooks stay as
# they are.
write_private_apt_config() {
  local apt=$work/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
  : >"$apt/sources.list"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt/sources.list.d/debian-src.sources"
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$apt/sources.list"
  fi
  cat >"$apt/apt.conf" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
APT::Sandbox::User "root";
EOF
}

fetch_utf8proc_source() {
  log "fetching utf8proc's Debian source package"
  write_private_apt_config
  local apt_args=(-qq -c "$work/apt/apt.conf")
  apt-get "${apt_args[@]}" update
  mkdir -p "$work/src"
  (cd "$work/src" && apt-get "${apt_args[@]}" source utf8proc >/dev/null)
}

build_utf8proc() {
  fetch_utf8proc_source
  local source
  source=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'utf8proc-*' | head -n 1)
  [[ -n $source ]] || { log "utf8proc source package did not unpack"; return 1; }
  log "building utf8proc ($(basename "$source"))"
  # Its tests would download Unicode data: they stay off.
  configure_and_install "$source" "$work/utf8proc" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_ENABLE_TESTING=OFF
}

main() {
  mkdir -p "$(dirname "$prefix")"
  exec 8>"$prefix.lock"
  flock 8

  local stamp=$prefix/.race-deps-stamp wanted
  wanted=$(fingerprint)
  if [[ -f $stamp && $(cat "$stamp") == "$wanted" ]]; then
    log "up to date in $prefix"
    return 0
  fi

  # Start from scratch: a prefix without a stamp may be half-built.
  rm -rf "$prefix"
  work=$prefix.work
  rm -rf "$work"
  mkdir -p "$prefix" "$work"

  stage_nlohmann_json
  build_utf8proc
  build_googletest

  rm -rf "$work"
  printf '%s\n' "$wanted" >"$stamp"
  log "ready in $prefix"
}

main
