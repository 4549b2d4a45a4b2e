#!/usr/bin/env bash
# The sanitizer job: builds from scratch into build-san/ (or the directory
# named by GREBE_SAN_BUILD_DIR) with the parts outside the allocator and the
# tools also built with AddressSanitizer and UndefinedBehaviorSanitizer
# (tests/sanitize), then runs the tests: the sanitized parts' own tests and
# every other test, whose tools are then the sanitized ones.  Tests that run
# programs under valgrind are left to the main job (valgrind and
# AddressSanitizer do not run together), and so is the copy of the tree under
# a long path, which the main job builds and tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_SAN_BUILD_DIR:-$root/build-san}"
"$root/scripts/setup.sh" sanitize
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREBE_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600 -E 'Valgrind|LongPath'
