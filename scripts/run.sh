#!/usr/bin/env bash
# Sets up what the demo needs, builds it (incrementally; --clean for a fresh
# build) and runs the demo service under libgrebe: `grebe demo`, or its
# command prompt with --interactive.
#
#   scripts/run.sh [--clean] [--interactive]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
build_args=(--demo)
demo_args=()
for a in "$@"; do
  case "$a" in
    --clean) build_args+=(--clean) ;;
    *) demo_args+=("$a") ;;
  esac
done
"$root/scripts/setup.sh" demo
GREBE_BUILD_DIR="$build" "$root/scripts/build.sh" "${build_args[@]}"
echo "run: $build/tools/grebe/grebe demo ${demo_args[*]}" >&2
exec "$build/tools/grebe/grebe" demo "${demo_args[@]}"
