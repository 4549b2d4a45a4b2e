#!/usr/bin/env bash
# Sets up what the demo needs, builds it (incrementally; --clean for a fresh
# build) and runs the demo service under libgrebe: `grebe demo`, or its
# command prompt with --interactive.
#
#   scripts/run.sh [--clean] [--interactive]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
. "$root/scripts/setup_and_build.sh"
setup_and_build demo "$@"
echo "run: $build/tools/grebe/grebe demo ${rest[*]}" >&2
exec "$build/tools/grebe/grebe" demo "${rest[@]}"
