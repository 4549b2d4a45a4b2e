#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: when everything is already present it returns at once.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config gcc-multilib g++-multilib
  libc6-dev:i386 libc6-dbg:i386
  libglib2.0-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
  zlib1g-dev:i386 libsqlite3-dev:i386
  lua5.4:i386 liblua5.4-0:i386 busybox:i386
  libbenchmark-dev:i386 libgoogle-perftools4:i386 valgrind
  lib32asan8 lib32ubsan1 clang libclang-rt-14-dev
  tmux file binutils
  libmicrohttpd-dev:i386 prometheus chromium python3 python3-prometheus-client
)

missing=()
if dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
else
  missing=("${PACKAGES[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
