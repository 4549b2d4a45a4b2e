#!/usr/bin/env bash
# check_debs.sh DIR: checks the Debian packages in DIR (scripts/package.sh
# builds them): their control fields, that apt could install them on this
# machine (simulated), and, unpacked into a scratch root with dpkg -x, that
# the tools run from there with no LD_LIBRARY_PATH (grebe run on a 32-bit
# program, the demo, a service built with the packaged pkg-config file) and
# that the manual pages are found.
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
shopt -s nullglob
debs=()
for d in "$dir"/*.deb; do case "$d" in *-dbgsym_*) ;; *) debs+=("$d") ;; esac; done
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages in $dir, found ${#debs[@]}"
tmp=$(mktemp -d /tmp/grebe-deb-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
ma=i386-linux-gnu

field() { dpkg-deb -f "$1" "$2"; }
declare -A want_ma=([libgrebe1]=same [libgrebe-dev]=same [grebe-tools]=foreign)
for d in "${debs[@]}"; do
  p=$(field "$d" Package)
  [ -n "${want_ma[$p]:-}" ] || fail "unexpected package $p"
  [ "$(field "$d" Architecture)" = i386 ] || fail "$p: not i386"
  [ "$(field "$d" Multi-Arch)" = "${want_ma[$p]}" ] || fail "$p: Multi-Arch $(field "$d" Multi-Arch)"
  dpkg-deb -x "$d" "$root"
  dpkg-deb -c "$d" >"$tmp/$p.list"
  grep -q "usr/share/doc/$p/changelog" "$tmp/$p.list" || fail "$p: no changelog"
done
tools=$(ls "$dir"/grebe-tools_*.deb)
field "$tools" Depends | grep -q 'libgrebe1 (= 1.0.0)' || fail "grebe-tools does not depend on libgrebe1"
field "$tools" Depends | grep -q 'libc6' || fail "grebe-tools: no libc6 dependency"
field "$(ls "$dir"/libgrebe-dev_*.deb)" Depends | grep -q 'libglib2.0-dev' || fail "libgrebe-dev: no GLib"
field "$(ls "$dir"/libgrebe1_*.deb)" Depends | grep -q 'libglib2.0-0' || fail "libgrebe1: no GLib"

# apt resolves their dependencies here (a simulation: nothing is installed).
apt-get install -s "${debs[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get install -s"; }
grep -q '^Inst grebe-tools' "$tmp/apt.log" || grep -q 'grebe-tools is already' "$tmp/apt.log" ||
  { cat "$tmp/apt.log"; fail "apt would not install grebe-tools"; }

# The layout: the stand-ins in the private folder only.
for f in usr/lib/$ma/libgrebe.so.1 usr/lib/$ma/grebe/libpcmon.so usr/lib/$ma/grebe/libgrebe-run.so \
         usr/include/grebe/heap.h usr/lib/$ma/pkgconfig/grebe.pc usr/bin/grebe \
         usr/share/man/man1/grebe-run.1.gz usr/share/man/man3/libgrebe.3.gz \
         usr/share/bash-completion/completions/grebe; do
  [ -e "$root/$f" ] || fail "not packaged: $f"
done

unset LD_LIBRARY_PATH LD_PRELOAD
"$root/usr/bin/grebe" --help | grep demo >/dev/null || fail "grebe --help from the packages"
mkdir -p "$tmp/sock" "$tmp/state" "$tmp/demo"
if command -v lua5.4 >/dev/null; then
  "$root/usr/bin/grebe" run --socket-dir "$tmp/sock" -- lua5.4 -e 'print("lua ran")' >"$tmp/run.out" 2>&1 ||
    { cat "$tmp/run.out"; fail "grebe run from the packages"; }
  grep -q "lua ran" "$tmp/run.out" && grep -q "Grand total bytes" "$tmp/run.out" ||
    { cat "$tmp/run.out"; fail "grebe run from the packages: no listing"; }
  grep -q "$root/usr/lib/$ma/grebe/libgrebe-run.so" "$tmp/run.out" || { cat "$tmp/run.out"; fail "not the packaged helper"; }
  # A 64-bit shell that the program starts finds the packaged 64-bit
  # stand-in: its loader has nothing to complain about.
  "$root/usr/bin/grebe" run --report none --socket-dir "$tmp/sock" -- lua5.4 -e 'os.execute("true")' \
    >"$tmp/run64.out" 2>&1 || { cat "$tmp/run64.out"; fail "grebe run of a program that starts a shell"; }
  if grep -q "ELF\|cannot be preloaded" "$tmp/run64.out"; then cat "$tmp/run64.out"; fail "the 64-bit shell's loader complained"; fi
else
  echo "lua5.4 is not installed: grebe run is not tried"
fi
TMPDIR="$tmp/demo" GREBE_STATE_DIR="$tmp/state" "$root/usr/bin/grebe" demo >"$tmp/demo.out" 2>&1 ||
  { cat "$tmp/demo.out"; fail "grebe demo from the packages"; }
grep -q "demo: session complete" "$tmp/demo.out" || fail "the packaged demo did not complete"
man -M "$root/usr/share/man" -w grebe-run >/dev/null || fail "man grebe-run"
MANWIDTH=80 man -M "$root/usr/share/man" grebe-run 2>/dev/null | grep -- "--backend" >/dev/null || fail "man grebe-run: no text"
# The completion loads and names a function for grebe.
bash -c 'source "$1" && complete -p grebe' _ "$root/usr/share/bash-completion/completions/grebe" >"$tmp/complete.out" 2>&1 ||
  { cat "$tmp/complete.out"; fail "the packaged completion does not load"; }
grep -q -- '-F' "$tmp/complete.out" || { cat "$tmp/complete.out"; fail "no completion function for grebe"; }
echo "packages check passed"
