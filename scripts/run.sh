#!/usr/bin/env bash
# Sets up, builds from scratch and runs the main job: the demo service
# under libgrebe (`grebe demo`; pass --interactive for its command prompt).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" >/dev/null
exec "$build/tools/grebe/grebe" demo "$@"
