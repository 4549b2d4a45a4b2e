#!/usr/bin/env bash
# What heap accounting costs, side by side with the tools users would pick
# instead and with reference heaps of the same block format.  Builds the
# 32-bit workloads, runs every workload under every allocator configuration
# (configurations interleaved, each repeated), and prints one table of wall
# time, CPU time and peak RSS as ratios against plain glibc, the Redis
# throughput (io-threads 4) against plain and against the block format
# alone, and the start-up cost under `grebe run`; then the Google Benchmark
# micro benchmarks of the hot paths.
#
#   bench/run.sh [--quick] [--repeats N] [--build-dir DIR] [--no-micro]
#                [--no-setup] [--no-redis] [--update-results]
#
#   --quick           smaller workloads, 3 repeats: a few minutes
#   --repeats N       repeats per configuration (default 5)
#   --build-dir DIR   where to build (default build-bench in the checkout)
#   --no-micro        skip the Google Benchmark micro benchmarks
#   --no-setup        do not run scripts/setup.sh and bench/setup.sh first
#   --no-redis        leave out the Redis workload
#   --update-results  also write the table into bench/RESULTS.md (between
#                     its generated-block markers; the notes stay)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
QUICK=0
REPEATS=""
MICRO=1
SETUP=1
UPDATE=0
REDIS=1
CMDLINE="bench/run.sh $*"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --repeats) REPEATS="$2"; shift ;;
    --build-dir) BUILD="$2"; shift ;;
    --no-micro) MICRO=0 ;;
    --no-setup) SETUP=0 ;;
    --no-redis) REDIS=0 ;;
    --update-results) UPDATE=1 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
if [ -z "$REPEATS" ]; then
  if [ $QUICK -eq 1 ]; then REPEATS=3; else REPEATS=5; fi
fi
case "$REPEATS" in ''|*[!0-9]*|0) echo "run.sh: --repeats needs a positive number" >&2; exit 2 ;; esac

log() { echo "bench: $*" >&2; }
# The median of arr[1..n], for the awk programs that make the tables.
AWK_MEDIAN='
function median(arr, n,   i, j, t, a) {
  for (i = 1; i <= n; i++) a[i] = arr[i]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
'

# --- set-up and build -----------------------------------------------------
if [ $SETUP -eq 1 ]; then
  bash "$ROOT/scripts/setup.sh" bench
  [ $REDIS -eq 1 ] && bash "$ROOT/bench/setup.sh" "$BUILD"
fi
log "building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(grebe pcmon grebe_tool grebe-run bench_exec bench_malloc_micro bench_gen_lines bench_sqlite grebe_bench_reg
         bench_peer_floor bench_peer_lock bench_peer_atomic)
[ $MICRO -eq 1 ] && targets+=(grebe_pyx_bench)
cmake --build "$BUILD" -j4 --target "${targets[@]}" >/dev/null

LIBDIR=/usr/lib/i386-linux-gnu
EXEC="$BUILD/bench/bench_exec"
GREBE="$BUILD/src/libgrebe.so"
REG="$BUILD/bench/libgrebe_bench_reg.so"
MEMUSAGE="$LIBDIR/libmemusage.so"
TCMALLOC="$LIBDIR/libtcmalloc.so.4"
FLOOR="$BUILD/bench/libbench_peer_floor.so"
LOCKED="$BUILD/bench/libbench_peer_lock.so"
ATOMIC="$BUILD/bench/libbench_peer_atomic.so"
GREBE_TOOL="$BUILD/tools/grebe/grebe"
REDIS_BIN="$BUILD/redis/usr/bin"
for f in "$EXEC" "$GREBE" "$REG" "$MEMUSAGE" "$TCMALLOC" "$FLOOR" "$LOCKED" "$ATOMIC" "$GREBE_TOOL"; do
  [ -e "$f" ] || { echo "run.sh: missing $f (run scripts/setup.sh)" >&2; exit 1; }
done
command -v lua5.4 >/dev/null && command -v busybox >/dev/null || {
  echo "run.sh: lua5.4 and busybox are needed (run scripts/setup.sh)" >&2; exit 1; }
if [ $REDIS -eq 1 ] && [ ! -x "$REDIS_BIN/redis-server" ]; then
  echo "run.sh: no i386 redis-server in $REDIS_BIN (run bench/setup.sh \"$BUILD\", or --no-redis)" >&2; exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/grebe-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# The dynamic loader splits LD_PRELOAD at blanks: a checkout under a path
# with one preloads its libraries through links in a folder without.
PRELOAD_DIR=$WORK
case "$PRELOAD_DIR" in *[[:space:]:]*) PRELOAD_DIR=$(mktemp -d /tmp/grebe-bench-lib.XXXXXX)
  trap 'rm -rf "$WORK" "$PRELOAD_DIR"' EXIT ;; esac
ln -s "$GREBE" "$PRELOAD_DIR/libgrebe.so"
ln -s "$REG" "$PRELOAD_DIR/libgrebe_bench_reg.so"
GREBE=$PRELOAD_DIR/libgrebe.so
REG=$PRELOAD_DIR/libgrebe_bench_reg.so

# --- workloads --------------------------------------------------------------
# name | argv[0] that selects the tracking backend | command
if [ $QUICK -eq 1 ]; then
  OPS1=3000000 OPS4=300000 LUA_ROUNDS=150000 SORT_LINES=150000 SQL_ROWS=30000 REDIS_N=1000000
else
  OPS1=20000000 OPS4=1000000 LUA_ROUNDS=300000 SORT_LINES=300000 SQL_ROWS=60000 REDIS_N=1000000
fi
"$BUILD/bench/bench_gen_lines" "$SORT_LINES" >"$WORK/lines.txt"

WL_NAMES=(micro-1t micro-4t micro-16t lua sort sqlite)
declare -A WL_ARGV0 WL_CMD WL_DESC
WL_ARGV0[micro-1t]=bench_pyx_malloc
# Commands are kept as shell-quoted words (printf %q), so that paths with
# blanks stay whole.
WL_CMD[micro-1t]=$(printf '%q ' "$BUILD/bench/bench_malloc_micro" 1 "$OPS1")
WL_DESC[micro-1t]="malloc/free, 1 thread, $OPS1 ops, 10,000 live blocks of 8-512 B"
WL_ARGV0[micro-4t]=bench_pyx_malloc
WL_CMD[micro-4t]=$(printf '%q ' "$BUILD/bench/bench_malloc_micro" 4 "$OPS4")
WL_DESC[micro-4t]="the same in 4 threads, $OPS4 ops and 10,000 live blocks each"
WL_ARGV0[micro-16t]=bench_pyx_malloc
WL_CMD[micro-16t]=$(printf '%q ' "$BUILD/bench/bench_malloc_micro" 16 "$OPS4")
WL_DESC[micro-16t]="the same in 16 threads, $OPS4 ops and 10,000 live blocks each"
WL_ARGV0[lua]=lua5.4-pyx
WL_CMD[lua]=$(printf '%q ' lua5.4 "$ROOT/bench/workloads/alloc.lua" "$LUA_ROUNDS")
WL_DESC[lua]="Debian lua5.4 (i386), bench/workloads/alloc.lua, $LUA_ROUNDS rounds"
WL_ARGV0[sort]=busybox-pyx
WL_CMD[sort]=$(printf '%q ' busybox sort "$WORK/lines.txt")
WL_DESC[sort]="Debian busybox sort (i386), $SORT_LINES lines"
WL_ARGV0[sqlite]=bench_pyx_sqlite
WL_CMD[sqlite]=$(printf '%q ' "$BUILD/bench/bench_sqlite" "$SQL_ROWS")
WL_DESC[sqlite]="Debian libsqlite3 (i386), in-memory db, $SQL_ROWS inserts and queries"

# --- configurations ---------------------------------------------------------
CONFIGS=(glibc grebe-tracking grebe-run grebe-traceback floor lock-counters atomic-counters memusage tcmalloc-heapprof)
declare -A CF_DESC
CF_DESC[glibc]="plain glibc"
CF_DESC[grebe-tracking]="libgrebe.so, tracking backend, a library registered at load (caller types on)"
CF_DESC[grebe-run]="\`grebe run --report none\`: the preload helper and its threads beside the library, callers typed by address (single-threaded workloads only)"
CF_DESC[floor]="reference: the block format alone (12-byte header, 4-byte trailer, glibc underneath), no counters (bench/peers/peer_heap.c)"
CF_DESC[lock-counters]="reference: the block format with exact counters and high-water marks under one process-wide recursive mutex"
CF_DESC[atomic-counters]="reference: the block format with exact counters by atomic add and compare-and-swap maximum, no lock"
CF_DESC[grebe-traceback]="libgrebe.so, traceback backend (PCMON_ENABLE), the project's libpcmon.so stand-in"
CF_DESC[memusage]="glibc libmemusage.so"
CF_DESC[tcmalloc-heapprof]="gperftools libtcmalloc.so.4 with HEAPPROFILE"

# `grebe run` adds the tool's own start to each run: measured where a run
# is long enough for that not to count.
skip() {
  [ "$1" = grebe-run ] || return 1
  case "$2" in micro-1t | lua) return 1 ;; esac
  return 0
}

# run_one CONFIG WORKLOAD TAG [extra bench_exec options...]: prints
# "<wall> <rss KiB> <status> <cpu>", child output in $WORK/TAG.out / .err
run_one() {
  local cf=$1 wl=$2 tag=$3; shift 3
  local -a opt=(-o "$WORK/$tag.out" -r "$WORK/$tag.err")
  local -a cmd
  eval "cmd=(${WL_CMD[$wl]})"
  case "$cf" in
    glibc) ;;
    grebe-tracking) opt+=(-a "${WL_ARGV0[$wl]}" -e "LD_PRELOAD=$GREBE $REG") ;;
    grebe-run) cmd=("$GREBE_TOOL" run --report none -- "${cmd[@]}") ;;
    floor) opt+=(-e "LD_PRELOAD=$FLOOR") ;;
    lock-counters) opt+=(-e "LD_PRELOAD=$LOCKED") ;;
    atomic-counters) opt+=(-e "LD_PRELOAD=$ATOMIC") ;;
    grebe-traceback) opt+=(-e PCMON_ENABLE=1 -e "LD_PRELOAD=$GREBE") ;;
    memusage) opt+=(-e "LD_PRELOAD=$MEMUSAGE") ;;
    tcmalloc-heapprof)
      mkdir -p "$WORK/hp"
      opt+=(-e "LD_PRELOAD=$TCMALLOC" -e "HEAPPROFILE=$WORK/hp/$tag") ;;
  esac
  "$EXEC" "${opt[@]}" "$@" -- "${cmd[@]}"
  rm -rf "$WORK/hp"
}

# The heap profiler walks stacks by frame pointer (its default method on
# x86), and Debian's lua5.4 is built without them: now and then the walk
# faults.  Such a run is repeated (up to 5 times) and counted; a crash of
# any other configuration fails the benchmark.
: >"$WORK/crashes"
run_cfg() {
  local cf=$1 wl=$2 out st tries=0
  while :; do
    out=$(run_one "$@")
    read -r _ _ st _ <<<"$out"
    if [ "$cf" = tcmalloc-heapprof ] && [ "${st:-0}" -ge 128 ] && [ $tries -lt 5 ]; then
      tries=$((tries + 1))
      echo "$wl" >>"$WORK/crashes"
      continue
    fi
    echo "$out"
    return
  done
}

# --- check pass: every configuration gives the same output as glibc; the
# tracking runs really type their callers -------------------------------------
log "check pass"
declare -A REF_SUM PEAK_BLOCKS
for wl in "${WL_NAMES[@]}"; do
  for cf in "${CONFIGS[@]}"; do
    skip "$cf" "$wl" && continue
    if [ "$cf" = grebe-tracking ]; then
      read -r _ _ st _ < <(run_cfg "$cf" "$wl" check -e GREBE_BENCH_CHECK=1)
    else
      read -r _ _ st _ < <(run_cfg "$cf" "$wl" check)
    fi
    if [ "$st" != 0 ]; then
      echo "run.sh: $wl under $cf ended with status $st:" >&2; tail -5 "$WORK/check.err" >&2; exit 1
    fi
    sum=$(cksum <"$WORK/check.out")
    if [ "$cf" = glibc ]; then
      REF_SUM[$wl]=$sum
    elif [ "$sum" != "${REF_SUM[$wl]}" ]; then
      echo "run.sh: $wl under $cf printed something else than under glibc" >&2; exit 1
    fi
    if [ "$cf" = grebe-tracking ]; then
      line=$(grep '^grebe-bench:' "$WORK/check.err" || true)
      case "$line" in
        *"typed 1 "*) ;;
        *) echo "run.sh: $wl under $cf did not type its callers: ${line:-no check line}" >&2; exit 1 ;;
      esac
      PEAK_BLOCKS[$wl]=$(sed -n 's/.*peak-blocks \([0-9]*\).*/\1/p' <<<"$line")
    fi
  done
done

# Fixed RSS cost of loading the library (and GLib) into a process that does
# next to nothing: subtracted before the per-block allowance is applied.
fixed=()
for i in 1 2 3 4 5; do
  read -r _ a _ _ < <("$EXEC" -o /dev/null -- "$BUILD/bench/bench_malloc_micro" 1 0 1)
  read -r _ b _ _ < <("$EXEC" -o /dev/null -a bench_pyx_malloc -e "LD_PRELOAD=$GREBE $REG" -- \
                      "$BUILD/bench/bench_malloc_micro" 1 0 1)
  fixed+=($(( b - a )))
done
FIXED_KB=$(printf '%s\n' "${fixed[@]}" | sort -n | sed -n 3p)

# --- timed rounds -------------------------------------------------------------
RAW="$WORK/raw.txt"
: >"$RAW"
ncf=${#CONFIGS[@]}
start=$(date +%s)
for ((r = 0; r < REPEATS; r++)); do
  log "round $((r + 1))/$REPEATS"
  for wl in "${WL_NAMES[@]}"; do
    for ((k = 0; k < ncf; k++)); do
      cf=${CONFIGS[$(( (k + r) % ncf ))]}
      skip "$cf" "$wl" && continue
      read -r wall rss st cpu < <(run_cfg "$cf" "$wl" timed)
      [ "$st" = 0 ] || { echo "run.sh: $wl under $cf ended with status $st" >&2; exit 1; }
      echo "$wl $cf $wall $rss $cpu" >>"$RAW"
    done
  done
  # Redis: the server under each of plain, the block format alone and
  # `grebe run`, in turn; the benchmark client runs plain.
  if [ $REDIS -eq 1 ]; then
    rcf=(plain floor grebe-run)
    for ((k = 0; k < 3; k++)); do
      c=${rcf[$(( (k + r) % 3 ))]}
      case $c in
        plain) wrap=(env) ;;
        floor) wrap=(env "LD_PRELOAD=$FLOOR") ;;
        grebe-run) wrap=("$GREBE_TOOL" run --) ;;
      esac
      port=$(( 17000 + (RANDOM % 2000) ))
      rps=$(bash "$ROOT/bench/workloads/redis_rps.sh" "$REDIS_BIN" "$port" "$REDIS_N" "${wrap[@]}" | cut -d' ' -f1)
      [ -n "$rps" ] || { echo "run.sh: the Redis run under $c gave no figure" >&2; exit 1; }
      echo "redis $c $rps" >>"$WORK/redis.txt"
    done
  fi
  # Start-up: a program that does nothing, plain and under `grebe run`.
  for ((i = 0; i < 10; i++)); do
    read -r w _ _ _ < <("$EXEC" -o /dev/null -- busybox true)
    echo "startup plain $w" >>"$WORK/startup.txt"
    read -r w _ _ _ < <("$EXEC" -o /dev/null -r /dev/null -- "$GREBE_TOOL" run -- busybox true)
    echo "startup grebe-run $w" >>"$WORK/startup.txt"
  done
done
elapsed=$(( $(date +%s) - start ))

# --- table --------------------------------------------------------------------
TABLE="$WORK/table.md"
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
{
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')  "
  echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -sr), load average at the end $LOAD  "
  echo "Command: \`$CMDLINE\` ($REPEATS repeats; timed part ${elapsed} s)  "
  echo "Tree: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)"
  echo
  echo "Ratios are against the median of plain glibc on the same workload."
  echo "Wall min–max is each configuration's fastest and slowest run over that"
  echo "median; CPU is user + system time of the whole process; CPU/wall is the"
  echo "CPU ratio over the wall ratio (threads that spin or wait raise it)."
  echo "Targets are judged on the medians."
  echo
  echo "| workload | configuration | wall median | wall × glibc (min–max) | CPU × glibc | CPU/wall | peak RSS | target |"
  echo "|---|---|---:|---:|---:|---:|---:|---|"
  order=""
  for wl in "${WL_NAMES[@]}"; do order+="$wl "; done
  corder=""
  for cf in "${CONFIGS[@]}"; do corder+="$cf "; done
  awk -v order="$order" -v corder="$corder" "$AWK_MEDIAN"'
    function fmt_x(v) { return v >= 10 ? sprintf("%.0f×", v) : sprintf("%.2f×", v) }
    function verdict(ok) { return ok ? "met" : "**missed**" }
    { k = $1 SUBSEP $2; n[k]++; wall[k, n[k]] = $3; rss[k, n[k]] = $4; cpu[k, n[k]] = $5 }
    END {
      nw = split(order, wls, " "); nc = split(corder, cfs, " ")
      for (w = 1; w <= nw; w++) {
        wl = wls[w]
        for (c = 1; c <= nc; c++) {
          cf = cfs[c]; k = wl SUBSEP cf
          if (!(k in n)) continue
          delete tw; delete tr; delete tc
          lo = 1e9; hi = 0
          for (i = 1; i <= n[k]; i++) {
            tw[i] = wall[k, i]; tr[i] = rss[k, i]; tc[i] = cpu[k, i]
            if (tw[i] < lo) lo = tw[i]; if (tw[i] > hi) hi = tw[i]
          }
          mw[cf] = median(tw, n[k]); mr[cf] = median(tr, n[k]); mc[cf] = median(tc, n[k]); mlo[cf] = lo; mhi[cf] = hi
        }
        for (c = 1; c <= nc; c++) {
          cf = cfs[c]; k = wl SUBSEP cf
          if (!(k in n)) continue
          xw = mw[cf] / mw["glibc"]; xc = mc[cf] / mc["glibc"]; cw = xc / xw
          target = ""
          if (cf == "grebe-tracking") {
            if (wl == "micro-1t") target = "≤ 1.45×: " verdict(xw <= 1.45)
            else if (wl == "micro-4t") target = "≤ 4×, CPU/wall ≤ 1.3: " verdict(xw <= 4 && cw <= 1.3)
            else if (wl == "micro-16t") target = "≤ 6×, CPU/wall ≤ 1.3: " verdict(xw <= 6 && cw <= 1.3)
            else if (wl == "sort") target = "≤ 1.15×: " verdict(xw <= 1.15)
            else target = "≤ 1.05×: " verdict(xw <= 1.05)
          }
          printf "| %s | %s | %.3f s | %s (%s–%s) | %s | %.2f | %.1f MiB | %s |\n", wl, cf, mw[cf], fmt_x(xw),
            fmt_x(mlo[cf] / mw["glibc"]), fmt_x(mhi[cf] / mw["glibc"]), fmt_x(xc), cw, mr[cf] / 1024, target
        }
      }
    }' "$RAW"
  if [ -s "$WORK/crashes" ]; then
    echo
    sort "$WORK/crashes" | uniq -c | while read -r count wl; do
      echo "tcmalloc-heapprof crashed (SIGSEGV in its frame-pointer stack walk) in $count run(s) of \`$wl\`; those runs were repeated."
    done
  fi
  if [ -s "$WORK/redis.txt" ]; then
    echo
    echo "Redis 7 (Debian's i386 build, \`io-threads 4\`), \`redis-benchmark -n $REDIS_N -c 50 -P 16 --threads 4\`,"
    echo "median over SET, GET, INCR, LPUSH, LPOP and HSET of requests per second, median of the repeats:"
    echo
    echo "| server | requests/s | × plain | × block format alone | target |"
    echo "|---|---:|---:|---:|---|"
    awk "$AWK_MEDIAN"'
      { n[$2]++; v[$2, n[$2]] = $3 }
      END {
        split("plain floor grebe-run", cs, " ")
        for (c = 1; c <= 3; c++) { delete t; for (i = 1; i <= n[cs[c]]; i++) t[i] = v[cs[c], i]; m[cs[c]] = median(t, n[cs[c]]) }
        for (c = 1; c <= 3; c++) {
          cf = cs[c]; xp = m[cf] / m["plain"]; xf = m[cf] / m["floor"]; target = ""
          if (cf == "grebe-run") target = sprintf("≥ 0.85× plain: %s; ≥ 0.95× block format: %s", xp >= 0.85 ? "met" : "**missed**", xf >= 0.95 ? "met" : "**missed**")
          printf "| %s | %.0f | %.2f× | %.2f× | %s |\n", cf, m[cf], xp, xf, target
        }
      }' "$WORK/redis.txt"
  fi
  echo
  echo "Start-up: \`busybox true\` (i386), median of $(( REPEATS * 10 )) runs each:"
  echo
  awk "$AWK_MEDIAN"'
    { n[$2]++; v[$2, n[$2]] = $3 }
    END {
      for (c in n) { delete t; for (i = 1; i <= n[c]; i++) t[i] = v[c, i]; m[c] = median(t, n[c]) }
      d = (m["grebe-run"] - m["plain"]) * 1000
      printf "plain %.2f ms, under `grebe run` %.2f ms: %+.2f ms (target ≤ +1 ms: %s)\n", m["plain"] * 1000, m["grebe-run"] * 1000, d, d <= 1 ? "met" : "**missed**"
    }' "$WORK/startup.txt"
  echo
  echo "Workloads:"
  echo
  for wl in "${WL_NAMES[@]}"; do echo "- \`$wl\`: ${WL_DESC[$wl]}"; done
  echo
  echo "Configurations:"
  echo
  for cf in "${CONFIGS[@]}"; do echo "- \`$cf\`: ${CF_DESC[$cf]}"; done
} >"$TABLE"

if [ $MICRO -eq 1 ]; then
  log "micro benchmarks"
  min_time=0.2
  [ $QUICK -eq 1 ] && min_time=0.05
  {
    echo
    echo "Micro benchmarks (Google Benchmark, \`$BUILD/bench/grebe_pyx_bench\`, min time ${min_time} s):"
    echo
    echo '```'
    "$BUILD/bench/grebe_pyx_bench" --benchmark_min_time="$min_time" 2>/dev/null | grep -v '^\*\*\*'
    echo '```'
  } >>"$TABLE"
fi

cat "$TABLE"

if [ $UPDATE -eq 1 ]; then
  RESULTS="$ROOT/bench/RESULTS.md"
  begin='<!-- generated by bench/run.sh: begin -->'
  end='<!-- generated by bench/run.sh: end -->'
  if [ -f "$RESULTS" ] && grep -qF "$begin" "$RESULTS" && grep -qF "$end" "$RESULTS"; then
    awk -v b="$begin" -v e="$end" -v t="$TABLE" '
      $0 == b { print; while ((getline l < t) > 0) print l; skip = 1; next }
      $0 == e { skip = 0 }
      !skip { print }' "$RESULTS" >"$WORK/results.md"
  else
    { echo "# Benchmark results"; echo; echo "$begin"; cat "$TABLE"; echo "$end"; } >"$WORK/results.md"
  fi
  cp "$WORK/results.md" "$RESULTS"
  log "wrote $RESULTS"
fi
