#!/usr/bin/env bash
# run_from_blank_prefix.sh BUILD_DIR
# Installs BUILD_DIR under a folder whose name has a blank and runs a
# program with the installed `grebe run`: the loader cannot take such a
# path in LD_PRELOAD, so the tool preloads through links of its own, and
# libgrebe.so must still find libpcmon.so beside it.
set -euo pipefail
build=$1
tmp=$(mktemp -d "/tmp/grebe install blank.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/pre fix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
lua=/usr/bin/lua5.4
[ -x "$lua" ] || fail "$lua is missing (scripts/setup.sh installs it)"

for backend in traceback tracking; do
  args=()
  args=(--backend "$backend")
  if ! "$prefix/bin/grebe" run "${args[@]}" --output "$tmp/$backend.txt" -- "$lua" -e 'x = {} for i = 1, 100 do x[i] = {} end print("ran")' \
      >"$tmp/$backend.out" 2>"$tmp/$backend.err"; then
    cat "$tmp/$backend.out" "$tmp/$backend.err" >&2
    fail "grebe run ($backend) from $prefix"
  fi
  grep -q '^ran$' "$tmp/$backend.out" || fail "$backend: the program did not run"
  grep -qE "Private Mem stats|^pcmon: " "$tmp/$backend.txt" || fail "$backend: no listing"
  if grep -q "cannot open shared object" "$tmp/$backend.err"; then fail "$backend: a library was not found"; fi
done
echo "run from a prefix with a blank passed"
