#!/usr/bin/env bash
# Sets up what the tests need, builds everything (incrementally; --clean for
# a fresh build) and runs every test.  Further arguments go to ctest (for
# example -R Demo).
#
#   scripts/test.sh [--clean] [CTEST_ARGUMENT...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
build_args=()
ctest_args=()
for a in "$@"; do
  case "$a" in
    --clean) build_args+=(--clean) ;;
    *) ctest_args+=("$a") ;;
  esac
done
"$root/scripts/setup.sh" test
GREBE_BUILD_DIR="$build" "$root/scripts/build.sh" "${build_args[@]}"
echo "test: ctest in $build" >&2
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 "${ctest_args[@]}"
