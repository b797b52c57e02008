#!/usr/bin/env bash
# Installs the Debian packages that the build needs. Idempotent and
# unattended; apt-get runs only when a package is missing.
#   scripts/setup.sh          what the race program and its tests need on Linux
#   scripts/setup.sh --all    also the Windows cross-build, Wine, sanitizers,
#                             fuzzing, the lint step and benchmarks
set -euo pipefail

# util-linux and mount: setsid, setpriv, unshare and mount, which the scenario
# tests start; jq: the scripts that read race_stress's JSON summary;
# librsvg2-bin: rsvg-convert, with which the tests render race_stress's pictures.
# ccache: the compiler cache that every build goes through.
packages=(cmake ninja-build g++ pkg-config googletest libgtest-dev nlohmann-json3-dev
  libutf8proc-dev util-linux mount jq librsvg2-bin ccache)
if [[ "${1:-}" == "--all" ]]; then
  packages+=(clang libclang-rt-14-dev clang-format clang-tidy libbenchmark-dev hyperfine jq
    g++-mingw-w64-x86-64-posix wine64 dpkg-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" </dev/null
