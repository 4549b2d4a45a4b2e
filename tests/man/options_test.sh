#!/usr/bin/env bash
# options_test.sh GREBE MAN_SOURCE_DIR MAN_BUILD_DIR
# Every command of the grebe tool has a manual page, every option that a
# command's --help names is in that page, and every page renders.
set -euo pipefail
grebe=$1 src=$2 out=$3
fail=0
commands=$("$grebe" --help | sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p')
[ -n "$commands" ] || { echo "FAIL: no commands in grebe --help"; exit 1; }
for cmd in $commands; do
  page="$src/grebe-$cmd.1.scd"
  if [ ! -f "$page" ]; then echo "FAIL: no manual page for grebe $cmd"; fail=1; continue; fi
  # The options are the lines of the help that start with one (after the
  # indentation, or after a short form).
  for opt in $("$grebe" "$cmd" --help 2>&1 | sed -n 's/^ \{1,\}\(-[a-z], \)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' | sort -u); do
    grep -qF -- "*$opt" "$page" || { echo "FAIL: grebe $cmd $opt is not in $(basename "$page")"; fail=1; }
  done
done
if command -v man >/dev/null; then
  for f in "$out"/*.[13]; do
    warnings=$(MANWIDTH=80 man -l --warnings "$f" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || { echo "FAIL: $(basename "$f"): $warnings"; fail=1; }
  done
fi
[ $fail -eq 0 ] && echo "every command and option has its manual page"
exit $fail
