#!/usr/bin/env bash
# Installs the Debian packages that one job needs, and no more:
#
#   scripts/setup.sh demo       building the library, the tools and the demo
#   scripts/setup.sh test       that, and what the tests run (GoogleTest,
#                               Lua, busybox, valgrind, tmux, Prometheus,
#                               Chromium for the chart's picture, Python)
#   scripts/setup.sh sanitize   the tests, and the 32-bit sanitizer runtimes
#   scripts/setup.sh fuzz       the tests, and clang with libFuzzer
#   scripts/setup.sh bench      the tests, and the benchmarks' workloads and
#                               the allocators they are compared with
#   scripts/setup.sh package    the build, and the Debian packaging tools
#                               and scdoc for the manual pages
#
# Several jobs may be named at once.  Each prints one line: what it
# installs and why, or that everything is present.  Packages are installed
# with sudo when not run as root.  Safe to run again: when everything is
# present it returns at once, without asking apt.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake pkg-config gcc-multilib g++-multilib
  libc6-dev:i386 libglib2.0-dev:i386
  zlib1g-dev:i386 libsqlite3-dev:i386 libmicrohttpd-dev:i386 scdoc
  libcli11-dev nlohmann-json3-dev libfmt-dev:i386
)
TEST_PKGS=(
  libgtest-dev:i386 libgmock-dev:i386 libc6-dbg:i386
  lua5.4:i386 liblua5.4-0:i386 busybox:i386 valgrind
  tmux file binutils python3 python3-prometheus-client prometheus chromium
)
SANITIZE_PKGS=(lib32asan8 lib32ubsan1)
FUZZ_PKGS=(clang libclang-rt-14-dev)
BENCH_PKGS=(libbenchmark-dev:i386 libgoogle-perftools4:i386 lua5.4:i386 liblua5.4-0:i386
            busybox:i386 valgrind)
PACKAGE_PKGS=(debhelper dpkg-dev fakeroot lintian man-db file binutils-i686-linux-gnu lua5.4:i386 liblua5.4-0:i386)

jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(test)

SUDO=""
root_checked=0
# As an ordinary user, packages go in through sudo: without a password
# prompt when sudo allows that, with one when there is a terminal to answer
# it; otherwise (no sudo, or a password and no terminal) one line says what
# is missing and how to install it, rather than waiting on a prompt.
need_root() { # why package...
  [ $root_checked -eq 1 ] && return
  root_checked=1
  [ "$(id -u)" -eq 0 ] && return
  local why=$1; shift
  local how="as root: apt-get install ${*}"
  if ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
    how="as root: dpkg --add-architecture i386 && apt-get update && apt-get install ${*}"
  fi
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: $why: missing ${*}; there is no sudo here, install them $how" >&2
    exit 1
  fi
  if sudo -n true 2>/dev/null; then SUDO="sudo -n"; return; fi
  if [ -t 0 ] && [ -t 2 ]; then
    echo "setup: $why: sudo asks for your password to install ${*}" >&2
    if sudo -v; then SUDO="sudo"; return; fi
    echo "setup: $why: sudo refused; install ${*} $how" >&2
    exit 1
  fi
  echo "setup: $why: missing ${*}; sudo needs a password and there is no terminal to ask, install them $how" >&2
  exit 1
}
export DEBIAN_FRONTEND=noninteractive
updated=0

missing_of() { # package... -> the ones not installed, on stdout
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

install_for() { # why package...
  local why=$1; shift
  local -a missing
  if dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
    mapfile -t missing < <(missing_of "$@")
  else
    need_root "$why" "$@"
    echo "setup: adding the i386 architecture to dpkg (libgrebe and the programs it serves are 32-bit)" >&2
    $SUDO dpkg --add-architecture i386
    missing=("$@")
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: $why: all ${#} packages present" >&2
    return
  fi
  need_root "$why" "${missing[@]}"
  local start=$SECONDS log
  log=$(mktemp "${TMPDIR:-/tmp}/grebe-setup.XXXXXX")
  if ! { if [ $updated -eq 0 ]; then $SUDO apt-get update -qq; fi &&
         $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2; rm -f "$log"
    echo "setup: $why: installing ${missing[*]} failed" >&2
    exit 1
  fi
  rm -f "$log"
  updated=1
  echo "setup: $why: installed ${missing[*]} ($((SECONDS - start)) s)" >&2
}

for job in "${jobs[@]}"; do
  case "$job" in
    demo) install_for "for building and the demo" "${BUILD_PKGS[@]}" ;;
    test)
      install_for "for building and the demo" "${BUILD_PKGS[@]}"
      install_for "for the tests" "${TEST_PKGS[@]}" ;;
    sanitize)
      install_for "for building and the demo" "${BUILD_PKGS[@]}"
      install_for "for the tests" "${TEST_PKGS[@]}"
      install_for "for the sanitizer build" "${SANITIZE_PKGS[@]}" ;;
    fuzz)
      install_for "for building and the demo" "${BUILD_PKGS[@]}"
      install_for "for the tests" "${TEST_PKGS[@]}"
      install_for "for the fuzz targets" "${FUZZ_PKGS[@]}" ;;
    bench)
      install_for "for building and the demo" "${BUILD_PKGS[@]}"
      install_for "for the tests" "${TEST_PKGS[@]}"
      install_for "for the benchmarks" "${BENCH_PKGS[@]}" ;;
    package)
      install_for "for building and the demo" "${BUILD_PKGS[@]}"
      install_for "for the Debian packages and manual pages" "${PACKAGE_PKGS[@]}" ;;
    *) echo "setup.sh: unknown job \"$job\" (demo, test, sanitize, fuzz, bench, package)" >&2; exit 2 ;;
  esac
done
