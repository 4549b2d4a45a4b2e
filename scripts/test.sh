#!/usr/bin/env bash
# Sets up what the tests need, builds everything (incrementally; --clean for
# a fresh build) and runs every test.  Further arguments go to ctest (for
# example -R Demo).
#
#   scripts/test.sh [--clean] [CTEST_ARGUMENT...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
. "$root/scripts/setup_and_build.sh"
setup_and_build test "$@"
echo "test: ctest in $build" >&2
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 "${rest[@]}"
