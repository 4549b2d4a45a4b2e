#!/usr/bin/env bash
# install_test.sh BUILD_DIR OUTSIDE_SRC TOOLCHAIN LIBDIR README
# Installs BUILD_DIR into a fresh prefix under a path with a blank, checks
# the layout and that every installed program and library finds what it
# needs from its own place, moves the prefix, and checks again; then builds
# and runs the outside program and the README's pkg-config and CMake
# examples against the install, runs `grebe run` from it, and a service that
# preloads only the helper, as the README shows.
set -euo pipefail
build=$1 src=$2 toolchain=$3 libdir=$4 readme=$5
here="$(cd "$(dirname "$0")" && pwd)"
block="$here/../readme/block.sh"
tmp=$(mktemp -d /tmp/grebe-install-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
multiarch=$(gcc -m32 -print-multiarch 2>/dev/null || true)
if [ -n "$multiarch" ] && [ "$libdir" != "lib/$multiarch" ]; then
  fail "$build installs libraries to $libdir, not lib/$multiarch as the README's examples do" \
       "(a build directory of an older tree: scripts/build.sh configures it again)"
fi

first="$tmp/first place/grebe"
cmake --install "$build" --prefix "$first" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# Everything a service author needs is in place; the stand-ins and the
# helper sit in the private folder, never at the top of the prefix.
for f in include/grebe/heap.h include/grebe/registry.h include/grebe/report.h \
         include/grebe/shm.h include/grebe/dumpfile.h include/grebe/types.h \
         include/grebe/pcmon.h include/grebe/bitkit.h include/grebe/shheap.h \
         "$libdir/libgrebe.so" "$libdir/grebe/libpcmon.so" "$libdir/grebe/libbitkit.so" \
         "$libdir/grebe/libshheap.so" "$libdir/grebe/libgrebe-run.so" \
         "$libdir/pkgconfig/grebe.pc" "$libdir/cmake/grebe/grebeConfig.cmake" \
         "$libdir/cmake/grebe/grebeConfigVersion.cmake" "$libdir/cmake/grebe/toolchain-i386.cmake" \
         bin/grebe bin/grebe-demo bin/grebe-pyx-demo share/bash-completion/completions/grebe; do
  [ -e "$first/$f" ] || fail "not installed: $f"
done
for f in include/pcmon.h include/bitkit.h include/shheap.h "$libdir/libpcmon.so" "$libdir/libbitkit.so" \
         "$libdir/libshheap.so" lib/libpcmon.so; do
  [ ! -e "$first/$f" ] || fail "installed under a name that may collide: $f"
done

# Every installed object: no path of the build tree, and every library it
# needs found (ldd runs the 32-bit loader on it).
check_objects() { # prefix
  local f
  while IFS= read -r -d '' f; do
    file -L "$f" | grep -q 'ELF 32-bit' || continue
    if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "$f still points into the build tree"; fi
    if ldd "$f" 2>&1 | grep -q 'not found'; then ldd "$f"; fail "$f: a library it needs is not found"; fi
  done < <(find "$1/bin" "$1/$libdir" -type f -print0)
}
check_objects "$first"
moved="$tmp/moved elsewhere/opt grebe"
mkdir -p "$(dirname "$moved")"
mv "$first" "$moved"
check_objects "$moved"

# The installed tools run from the moved prefix.
"$moved/bin/grebe" --help | grep demo >/dev/null || fail "installed grebe tool"
mkdir -p "$tmp/demo-tmp" "$tmp/state"
TMPDIR="$tmp/demo-tmp" GREBE_STATE_DIR="$tmp/state" "$moved/bin/grebe" demo >"$tmp/demo.out" 2>&1 ||
  { cat "$tmp/demo.out"; fail "the installed demo"; }
grep -q "demo: session complete" "$tmp/demo.out" || fail "the installed demo did not complete"
# grebe run from the moved prefix under blanks, on a 32-bit program that
# also starts a 64-bit shell.
if command -v lua5.4 >/dev/null; then
  "$moved/bin/grebe" run --socket-dir "$tmp/sock-moved" -- lua5.4 -e 'os.execute("true") print("lua ran")' \
    >"$tmp/run-moved.out" 2>&1 || { cat "$tmp/run-moved.out"; fail "grebe run from the moved prefix"; }
  grep -q "lua ran" "$tmp/run-moved.out" && grep -q "Grand total bytes:" "$tmp/run-moved.out" ||
    { cat "$tmp/run-moved.out"; fail "grebe run from the moved prefix: no listing"; }
  if grep -q "ELF\|cannot be preloaded\|cannot open shared object" "$tmp/run-moved.out"; then
    cat "$tmp/run-moved.out"; fail "grebe run from the moved prefix: the loader complained"
  fi
fi

check_output() { # program output-file
  grep -aq "outside: registered Outside Library as UUID 901" "$2" || fail "$1: no registration"
  grep -aq "Private Mem stats for UUID : Outside Library(901) Max types: 2" "$2" || fail "$1: no table"
  grep -aq "outside: counters right" "$2" || fail "$1: counters"
}

# A second install at a place without blanks, as the README's examples
# have it (pkg-config's flags are split at blanks by the shell).
prefix="$tmp/opt/grebe"
cmake --install "$build" --prefix "$prefix" >>"$tmp/install.log" || fail "cmake --install (second)"

# pkg-config, with the i386 .pc files for GLib.
(
  export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  pkg-config --exists grebe || fail "pkg-config does not find grebe"
  [ "$(pkg-config --modversion grebe)" = "1.0.0" ] || fail "pkg-config version"
  # shellcheck disable=SC2046
  gcc -m32 -std=c11 -Wall -Wextra -Werror -o "$tmp/outside-pyx-pc" "$src/outside.c" \
      $(pkg-config --cflags --libs grebe) -Wl,-rpath,"$prefix/$libdir"
  "$tmp/outside-pyx-pc" >"$tmp/pc.out" || { cat "$tmp/pc.out"; fail "outside-pyx-pc failed"; }
  check_output outside-pyx-pc "$tmp/pc.out"
)

# find_package, from a project that knows nothing of the build tree, with
# the toolchain file of the install.
cmake -S "$src" -B "$tmp/fp" -DCMAKE_TOOLCHAIN_FILE="$prefix/$libdir/cmake/grebe/toolchain-i386.cmake" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "configure"; }
cmake --build "$tmp/fp" >>"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "build"; }
"$tmp/fp/outside-pyx-cmake" >"$tmp/fp.out" || { cat "$tmp/fp.out"; fail "outside-pyx-cmake failed"; }
check_output outside-pyx-cmake "$tmp/fp.out"

# Without the toolchain file, a 64-bit configuration is told what to do.
if cmake -S "$src" -B "$tmp/fp64" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/fp64.log" 2>&1; then
  fail "a 64-bit configuration found the 32-bit package"
fi
grep -q "toolchain-i386.cmake" "$tmp/fp64.log" || { cat "$tmp/fp64.log"; fail "no word of the toolchain file"; }

# The README's examples, as written, with /opt/grebe standing for the
# scratch prefix: service.c with pkg-config, and with its CMakeLists.txt.
if [ "$libdir" = lib/i386-linux-gnu ]; then
  ex="$tmp/readme example"
  mkdir -p "$ex"
  bash "$block" "$readme" service.c >"$ex/service.c"
  bash "$block" "$readme" CMakeLists.txt >"$ex/CMakeLists.txt"
  for name in pkg-config cmake; do
    bash "$block" "$readme" "$name" | sed "s|/opt/grebe|$prefix|g" >"$tmp/$name.sh"
    (cd "$ex" && bash -e "$tmp/$name.sh") >"$tmp/$name.out" 2>&1 || { cat "$tmp/$name.out"; fail "README example $name"; }
    grep -q "^Private Mem stats for UUID : My Library(901) Max types: 2$" "$tmp/$name.out" ||
      { cat "$tmp/$name.out"; fail "README example $name: no table of My Library"; }
    if [ "$name" = pkg-config ]; then
      # The service preloads only the helper (its timeline goes to the
      # scratch folder instead of /var/tmp).
      bash "$block" "$readme" helper-only | sed -e "s|/opt/grebe|$prefix|g" -e "s|/var/tmp/|$tmp/|g" \
        >"$tmp/helper-only.sh"
      (cd "$ex" && bash -e "$tmp/helper-only.sh") >"$tmp/helper-only.out" 2>&1 ||
        { cat "$tmp/helper-only.out"; fail "README example helper-only"; }
      if grep -q "wrong ELF class\|cannot open shared object\|cannot be preloaded" "$tmp/helper-only.out" ||
         ! grep -aq "My Library(901)" "$tmp/helper-only.out"; then
        cat "$tmp/helper-only.out"; fail "README example helper-only: the service did not run cleanly"
      fi
      grep -q '"final":true' "$tmp/my-service.jsonl" || fail "README example helper-only: no timeline"
    fi
    rm -rf "$ex/build" "$ex/my-pyx-service"
  done
else
  echo "the README's examples are written for lib/i386-linux-gnu; this build installs to $libdir"
fi

# man finds the pages of a prefix whose bin/ is on the PATH (the pages are
# built where scdoc is installed, as scripts/setup.sh does).
if command -v man >/dev/null && command -v scdoc >/dev/null; then
  [ -f "$prefix/share/man/man1/grebe-run.1" ] || fail "no manual page grebe-run.1"
  found=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w grebe-run 2>/dev/null || true)
  [ "$found" = "$prefix/share/man/man1/grebe-run.1" ] || fail "man grebe-run finds \"$found\""
fi

# grebe run from the install, on a 32-bit program.
lua=$(command -v lua5.4 || true)
if [ -n "$lua" ]; then
  "$prefix/bin/grebe" run --socket-dir "$tmp/sock" -- "$lua" -e 'print("lua ran")' >"$tmp/run.out" 2>&1 ||
    { cat "$tmp/run.out"; fail "grebe run from the install"; }
  grep -q "lua ran" "$tmp/run.out" && grep -q "Grand total bytes:" "$tmp/run.out" ||
    { cat "$tmp/run.out"; fail "grebe run from the install: no listing"; }
fi

# A service that links libgrebe and preloads only the helper (README:
# "preloading only the helper") starts, and answers on its live socket.
(
  export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  # shellcheck disable=SC2046
  gcc -m32 -o "$tmp/helper-pyx-service" "$src/outside.c" $(pkg-config --cflags --libs grebe) \
      -Wl,-rpath,"$prefix/$libdir"
)
mkdir -p "$tmp/sock2"
chmod 700 "$tmp/sock2"
GREBE_RUN_SOCKDIR="$tmp/sock2" GREBE_RUN_REPORT=none LD_PRELOAD="$prefix/$libdir/grebe/libgrebe-run.so" \
  "$tmp/helper-pyx-service" >"$tmp/helper.out" 2>&1 || { cat "$tmp/helper.out"; fail "the service with the helper preloaded"; }
check_output helper-pyx-service "$tmp/helper.out"
if grep -q "cannot open shared object\|wrong ELF class" "$tmp/helper.out"; then cat "$tmp/helper.out"; fail "helper recipe"; fi
echo "install test passed"
