#!/usr/bin/env bash
# stale_build_test.sh SOURCE_DIR
# scripts/build.sh on a build directory that an older tree configured, when
# libraries were installed to plain lib/: it says so in one line and
# configures again for the multiarch folder, so that the install (and the
# install tests) find lib/i386-linux-gnu.  An older cache is made here by
# configuring with the old value, which GNUInstallDirs describes as the
# older tree's did.
set -euo pipefail
src=$1
multiarch=$(gcc -m32 -print-multiarch 2>/dev/null || true)
if [ -z "$multiarch" ]; then echo "skipped: no multiarch folder on this system"; exit 0; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/grebe stale build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
build="$tmp/old build"
cmake -S "$src" -B "$build" -DGREBE_BUILD_TESTS=OFF -DCMAKE_INSTALL_LIBDIR=lib >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; fail "configuring the older build directory"; }
grep -qx 'CMAKE_INSTALL_LIBDIR:PATH=lib' "$build/CMakeCache.txt" || fail "the older cache was not made"
GREBE_BUILD_DIR="$build" bash "$src/scripts/build.sh" --demo bitkit 2>"$tmp/err" || { cat "$tmp/err"; fail "build.sh"; }
grep -q 'configured by an older tree' "$tmp/err" || { cat "$tmp/err"; fail "no word of the older configuration"; }
grep -qx "CMAKE_INSTALL_LIBDIR:PATH=lib/$multiarch" "$build/CMakeCache.txt" ||
  { grep CMAKE_INSTALL_LIBDIR "$build/CMakeCache.txt"; fail "still configured for lib/"; }
grep -qx 'GREBE_BUILD_TESTS:BOOL=OFF' "$build/CMakeCache.txt" || fail "the choice of tests changed"
# Once configured by this tree, the next build is plainly incremental.
GREBE_BUILD_DIR="$build" bash "$src/scripts/build.sh" --demo bitkit 2>"$tmp/err2" || { cat "$tmp/err2"; fail "build.sh again"; }
grep -q 'older tree' "$tmp/err2" && fail "configured again on the second build"
grep -q '(incremental build,' "$tmp/err2" || { cat "$tmp/err2"; fail "the second build is not incremental"; }
grep -q "^build: bitkit in " "$tmp/err2" || { cat "$tmp/err2"; fail "the line does not name the target built"; }

# A checkout moved with its build directory: CMake cannot use the
# directory at its new place, so build.sh says so and builds it afresh.
mkdir -p "$tmp/first place/src"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tmp/first place/src" -xf -
GREBE_BUILD_DIR= bash "$tmp/first place/src/scripts/build.sh" --demo bitkit 2>"$tmp/err3" ||
  { cat "$tmp/err3"; fail "build.sh in the first place"; }
mv "$tmp/first place" "$tmp/moved place"
GREBE_BUILD_DIR= bash "$tmp/moved place/src/scripts/build.sh" --demo bitkit 2>"$tmp/err4" ||
  { cat "$tmp/err4"; fail "build.sh after the checkout moved"; }
grep -q 'moved or copied since' "$tmp/err4" || { cat "$tmp/err4"; fail "no word of the move"; }
grep -q '(fresh build,' "$tmp/err4" || { cat "$tmp/err4"; fail "not built afresh"; }
GREBE_BUILD_DIR= bash "$tmp/moved place/src/scripts/build.sh" --demo bitkit 2>"$tmp/err5" || fail "build.sh again"
grep -q 'moved or copied' "$tmp/err5" && fail "built afresh twice"
echo ok
