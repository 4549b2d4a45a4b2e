#!/usr/bin/env bash
# Builds a copy of the source tree under a directory whose path is longer
# than 150 characters and holds a blank, and runs the tests there (all but
# this one), as a checkout in such a place would.
#   build_and_test.sh SOURCE_DIR TEST_TO_LEAVE_OUT
set -euo pipefail
src="$1"
leave_out="$2"
base="$(mktemp -d /tmp/grebe-longpath-XXXXXX)"
trap 'rm -rf "$base"' EXIT
dest="$base/workspace with blank/$(printf 'w%.0s' {1..60})/$(printf 'x%.0s' {1..60})/checkout/src"
mkdir -p "$dest"
echo "copy: $dest (${#dest} characters)"

# The sources only: the files git knows (and new ones it does not ignore),
# or, outside a repository, everything but build directories.
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - | tar -C "$dest" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$dest" -xf -
fi

log="$base/build.log"
if ! { cmake -S "$dest" -B "$dest/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$dest/build" -j"$(nproc)"; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "the copy did not build"
  exit 1
fi
ctest --test-dir "$dest/build" --output-on-failure -j"$(nproc)" --timeout 600 -E "$leave_out"
