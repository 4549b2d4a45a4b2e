#!/usr/bin/env bash
# install_test.sh BUILD_DIR OUTSIDE_SRC TOOLCHAIN LIBDIR
# Installs BUILD_DIR into a fresh prefix, checks what is there, and builds
# and runs the outside program with pkg-config and with find_package.
set -euo pipefail
build=$1 src=$2 toolchain=$3 libdir=$4
tmp=$(mktemp -d /tmp/grebe-install-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# Everything a service author needs is in place.
for f in include/grebe/heap.h include/grebe/registry.h include/grebe/report.h \
         include/grebe/shm.h include/grebe/dumpfile.h include/grebe/types.h \
         include/pcmon.h include/bitkit.h include/shheap.h \
         "$libdir/libgrebe.so" "$libdir/libpcmon.so" "$libdir/libbitkit.so" "$libdir/libshheap.so" \
         "$libdir/pkgconfig/grebe.pc" "$libdir/cmake/grebe/grebeConfig.cmake" \
         "$libdir/cmake/grebe/grebeConfigVersion.cmake" \
         bin/grebe bin/grebe-demo bin/grebe-pyx-demo; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# No path of the build tree is left in what was installed.
for f in "$prefix/$libdir/libgrebe.so" "$prefix/bin/grebe" "$prefix/bin/grebe-pyx-demo"; do
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then fail "$f still points into the build tree"; fi
done

check_output() { # program output-file
  grep -q "outside: registered Outside Library as UUID 901" "$2" || fail "$1: no registration"
  grep -q "Private Mem stats for UUID : Outside Library(901) Max types: 2" "$2" || fail "$1: no table"
  grep -q "outside: counters right" "$2" || fail "$1: counters"
}

# pkg-config, with the i386 .pc files for GLib.
export PKG_CONFIG_LIBDIR=/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists grebe || fail "pkg-config does not find grebe"
[ "$(pkg-config --modversion grebe)" = "1.0.0" ] || fail "pkg-config version"
# shellcheck disable=SC2046
gcc -m32 -std=c11 -Wall -Wextra -Werror -o "$tmp/outside-pyx-pc" "$src/outside.c" \
    $(pkg-config --cflags --libs grebe) -Wl,-rpath,"$prefix/$libdir"
"$tmp/outside-pyx-pc" >"$tmp/pc.out" || { cat "$tmp/pc.out"; fail "outside-pyx-pc failed"; }
check_output outside-pyx-pc "$tmp/pc.out"

# find_package, from a project that knows nothing of the build tree.
cmake -S "$src" -B "$tmp/fp" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "configure"; }
cmake --build "$tmp/fp" >>"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "build"; }
"$tmp/fp/outside-pyx-cmake" >"$tmp/fp.out" || { cat "$tmp/fp.out"; fail "outside-pyx-cmake failed"; }
check_output outside-pyx-cmake "$tmp/fp.out"

# The installed tool runs from the prefix.
"$prefix/bin/grebe" --help | grep -q demo || fail "installed grebe tool"
echo "install test passed"
