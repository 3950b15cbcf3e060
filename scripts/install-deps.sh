#!/usr/bin/env bash
# Installs the Debian packages that building and testing karvex needs, and only
# those that are missing (with --fuzz, those of the fuzz build too). Runs
# apt-get update first, and only when it must install.
set -euo pipefail

packages=(cmake ninja-build g++ make zlib1g-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev libsqlite3-dev liblmdb-dev libdeflate-dev pkg-config rcs gzip coreutils ccache
          xfsprogs)
# --fuzz: also clang and its runtime libraries (libFuzzer, sanitizers), for
# `make fuzz` only; the other targets never need them.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: not root and no sudo; please install: ${missing[*]}" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
