#!/usr/bin/env bash
# Configures (once) and builds into build/ (or the directory named by
# GREBE_BUILD_DIR).  Builds are incremental; --clean removes the build
# directory first.
#
#   scripts/build.sh [--clean] [--demo] [TARGET...]
#
#   --demo     only what the demo needs (a first configuration then leaves
#              the tests out, so that GoogleTest need not be installed)
#   TARGET...  only these targets
#
# It runs no set-up of its own (scripts/run.sh and scripts/test.sh do);
# the compiler's output goes to build/build.log and is shown when the
# build fails.  One line says what was built and how long it took.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
clean=0 demo=0 demo_set=0
targets=()
for a in "$@"; do
  case "$a" in
    --clean) clean=1 ;;
    --demo) demo=1 ;;
    -*) echo "build.sh: unknown option $a" >&2; exit 2 ;;
    *) targets+=("$a") ;;
  esac
done
if [ $demo -eq 1 ] && [ ${#targets[@]} -eq 0 ]; then
  targets=(grebe_tool grebe-demo grebe-pyx-demo grebe-run)
  demo_set=1
fi

start=$SECONDS
# A build directory made for another place (the checkout was moved or
# copied with its build/) cannot be used by CMake there: it is built afresh.
if [ $clean -eq 0 ] && [ -f "$build/CMakeCache.txt" ]; then
  was_build=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
  was_src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  if ! [ "$was_build" -ef "$build" ] || ! [ "$was_src" -ef "$root" ]; then
    echo "build: $build was configured for ${was_src:-another checkout} (moved or copied since); building it afresh" >&2
    clean=1
  fi
fi
if [ $clean -eq 1 ] && [ -e "$build" ]; then
  rm -rf "$build"
  echo "build: removed $build (--clean)" >&2
fi
mkdir -p "$build"
log="$build/build.log"
fail() { tail -n 60 "$log" >&2; echo "build: $1 failed (the whole log: $log)" >&2; exit 1; }

# The tests are built unless this is a demo build; an existing build
# directory keeps its choice unless the tests are asked for.
want_tests=ON
[ $demo -eq 1 ] && want_tests=OFF
have_tests=""
if [ -f "$build/CMakeCache.txt" ]; then
  have_tests=$(sed -n 's/^GREBE_BUILD_TESTS:BOOL=//p' "$build/CMakeCache.txt")
fi
how="incremental build"
# A build directory configured by an older tree keeps the plain lib/ that
# GNUInstallDirs chose then; this tree installs to the multiarch folder
# (lib/i386-linux-gnu), which the install and its tests expect.  The entry
# this tree writes has its own description, so only the older one is reset.
reset_libdir=()
if [ -n "$have_tests" ] && grep -qx 'CMAKE_INSTALL_LIBDIR:PATH=lib' "$build/CMakeCache.txt" &&
   grep -qx '//Object code libraries (lib)' "$build/CMakeCache.txt" &&
   [ -n "$(gcc -m32 -print-multiarch 2>/dev/null)" ]; then
  reset_libdir=(-UCMAKE_INSTALL_LIBDIR)
  echo "build: $build was configured by an older tree (libraries installed to lib/); configuring it again for lib/$(gcc -m32 -print-multiarch)" >&2
fi
if [ -z "$have_tests" ] || [ ${#reset_libdir[@]} -gt 0 ] || { [ "$want_tests" = ON ] && [ "$have_tests" != ON ]; }; then
  if [ -z "$have_tests" ]; then how="fresh build"; elif [ "$want_tests" = ON ] && [ "$have_tests" != ON ]; then
    how="incremental build, tests added"; else how="incremental build, configured again"; fi
  if [ "$have_tests" = ON ]; then want_tests=ON; fi
  cmake -S "$root" -B "$build" "${reset_libdir[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREBE_BUILD_TESTS=$want_tests \
    >"$log" 2>&1 || fail "configuring"
else
  : >"$log"
fi
args=()
[ ${#targets[@]} -gt 0 ] && args=(--target "${targets[@]}")
cmake --build "$build" -j"$(nproc)" "${args[@]}" >>"$log" 2>&1 || fail "the build"
what="everything"
[ ${#targets[@]} -gt 0 ] && what="${targets[*]}"
if [ $demo_set -eq 1 ]; then what="the library, the tools and the demo"; fi
echo "build: $what in $build ($how, $((SECONDS - start)) s)" >&2
