#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ (or the
# directory named by GREBE_FUZZ_BUILD_DIR) and runs each named target (all
# when none is named) for SECONDS seconds, all at once, starting from the
# seed corpus in tests/fuzz/corpus/<target>/.  New inputs go to
# <build>/corpus/<target>/, inputs that fail to <build>/crashes/.
#
#   scripts/fuzz.sh                 25 seconds each (what CI runs)
#   scripts/fuzz.sh 3600 dumpfile   an hour of one target
#
# More options for libFuzzer (for example -jobs=4 -workers=4) can be given
# in GREBE_FUZZ_ARGS.  Replay a failing input with
#   <build>/tests/fuzz/grebe_fuzz_<target> <build>/crashes/<file>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${GREBE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-25}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(dumpfile mapline live_request state_file diff); fi

"$root/scripts/setup.sh" fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGREBE_FUZZ=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386-clang.cmake" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target grebe_fuzzers >/dev/null

mkdir -p "$build/crashes"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  # shellcheck disable=SC2086
  "$build/tests/fuzz/grebe_fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" ${GREBE_FUZZ_ARGS:-} \
    "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: ${seconds}s, $runs inputs, no failure"
  else
    echo "fuzz $t: FAILED (log: $build/fuzz-$t.log, inputs: $build/crashes/)"
    tail -n 40 "$build/fuzz-$t.log"
    failed=1
  fi
done
exit $failed
