#!/usr/bin/env bash
# block.sh README NAME: prints the fenced code block that follows the line
# `<!-- example: NAME -->` in README (without its fence lines).  Fails when
# there is no such block, so that a renamed or removed example is noticed.
set -euo pipefail
awk -v name="$2" '
  $0 == "<!-- example: " name " -->" { want = 1; next }
  want == 1 && /^ *```/ { want = 2; next }
  want == 2 && /^ *```/ { found = 1; exit }
  want == 2 { print }
  END { exit found ? 0 : 1 }
' "$1" || { echo "block.sh: no example \"$2\" in $1" >&2; exit 1; }
