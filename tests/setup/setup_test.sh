#!/usr/bin/env bash
# setup_test.sh SOURCE_DIR
# scripts/setup.sh for an ordinary user when packages are missing: with no
# sudo at all, and with a sudo that wants a password while no terminal can
# give one, it ends at once with one line that names what is missing and
# how to install it, and never waits on a password prompt.  With a sudo
# that needs no password it installs through it.  The package tools are
# stand-ins on PATH, so nothing is installed and the test runs as any user.
set -euo pipefail
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/grebe setup test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

fake="$tmp/fake bin"
mkdir -p "$fake"
# Nothing installed, i386 already known; an ordinary user.
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n' >"$fake/dpkg"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 && exit 0\nexec /usr/bin/id "$@"\n' >"$fake/id"
printf '#!/bin/sh\necho "apt-get $*" >>"$GREBE_FAKE_LOG"\nexit 0\n' >"$fake/apt-get"
chmod +x "$fake"/*
base="$fake:/usr/bin:/bin"

run_setup() { # label PATH -> status in $status, stderr in $tmp/err
  status=0
  env -i HOME="$tmp" PATH="$2" GREBE_FAKE_LOG="$tmp/apt.log" \
    timeout 60 bash "$src/scripts/setup.sh" demo </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" -ne 124 ] || fail "$1: setup.sh still waiting after 60 s"
}

# 1. No sudo at all (the PATH holds only the stand-ins and a bin folder
#    without sudo).
nosudo="$tmp/no sudo"
mkdir -p "$nosudo"
for t in bash sh cat rm mktemp grep sed dirname env timeout id tr head; do
  p=$(command -v "$t") && ln -sf "$p" "$nosudo/$t"
done
run_setup "no sudo" "$fake:$nosudo"
[ "$status" -ne 0 ] || fail "no sudo: status 0"
[ "$(wc -l <"$tmp/err")" -eq 1 ] || { cat "$tmp/err"; fail "no sudo: not one line"; }
grep -q 'sudo' "$tmp/err" && grep -q 'apt-get install' "$tmp/err" && grep -q 'cmake' "$tmp/err" ||
  { cat "$tmp/err"; fail "no sudo: the line does not say what to install and how"; }
[ ! -e "$tmp/apt.log" ] || fail "no sudo: apt-get ran"

# 1b. No sudo and no i386 architecture yet: the line says that step too.
printf '#!/bin/sh\nexit 0\n' >"$fake/dpkg"
run_setup "no sudo, no i386" "$fake:$nosudo"
[ "$status" -ne 0 ] && [ "$(wc -l <"$tmp/err")" -eq 1 ] || { cat "$tmp/err"; fail "no i386: not one line"; }
grep -q 'dpkg --add-architecture i386' "$tmp/err" || { cat "$tmp/err"; fail "no i386: the step is not named"; }
printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n' >"$fake/dpkg"

# 2. A sudo that wants a password: -n fails, anything else would prompt
#    (here: wait, as a prompt does).
printf '#!/bin/sh\n[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\nsleep 600\n' >"$fake/sudo"
chmod +x "$fake/sudo"
run_setup "password sudo" "$base"
[ "$status" -ne 0 ] || fail "password sudo: status 0"
[ "$(wc -l <"$tmp/err")" -eq 1 ] || { cat "$tmp/err"; fail "password sudo: not one line"; }
grep -q 'password' "$tmp/err" && grep -q 'apt-get install' "$tmp/err" ||
  { cat "$tmp/err"; fail "password sudo: the line does not say why and how"; }

# 3. A sudo that needs no password: the packages are installed through it.
printf '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n' >"$fake/sudo"
run_setup "sudo" "$base"
[ "$status" -eq 0 ] || { cat "$tmp/err"; fail "sudo without password: status $status"; }
grep -q 'apt-get install .*cmake' "$tmp/apt.log" || fail "sudo without password: apt-get install did not run"
echo "ok"
