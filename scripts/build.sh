#!/usr/bin/env bash
# Installs what is missing, then configures and builds from scratch into
# build/ (or the directory named by GREBE_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
