#!/usr/bin/env bash
# Requests per second of an i386 redis-server with io-threads 4, started
# through a wrapper (plain, an LD_PRELOAD of a peer heap, or `grebe run`),
# measured by redis-benchmark on the loopback interface.
#
#   redis_rps.sh REDIS_BIN_DIR PORT REQUESTS WRAPPER...
#
# WRAPPER is a command prefix ("env", "env LD_PRELOAD=...", "grebe run --").
# Prints one line: the median of the requests per second of SET, GET, INCR,
# LPUSH, LPOP and HSET, then the six figures.
set -euo pipefail
bin=$1 port=$2 n=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/grebe-redis.XXXXXX")
srv=""
cleanup() {
  [ -n "$srv" ] && kill "$srv" 2>/dev/null && wait "$srv" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$@" "$bin/redis-server" --port "$port" --bind 127.0.0.1 --io-threads 4 --io-threads-do-reads yes \
  --save '' --appendonly no --dir "$work" --daemonize no --loglevel warning >"$work/server.log" 2>&1 &
srv=$!
for _ in $(seq 1 200); do
  "$bin/redis-cli" -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
"$bin/redis-cli" -p "$port" ping >/dev/null 2>&1 || { echo "redis_rps: server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
"$bin/redis-benchmark" -p "$port" -n "$n" -c 50 -P 16 --threads 4 -t set,get,incr,lpush,lpop,hset --csv -q \
  >"$work/bench.csv" 2>/dev/null
"$bin/redis-cli" -p "$port" shutdown nosave >/dev/null 2>&1 || true
wait "$srv" 2>/dev/null || true
srv=""
awk -F'"' 'NR > 1 && $4 != "" { v[++k] = $4 } END {
  if (k == 0) exit 1
  for (i = 2; i <= k; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  m = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  printf "%.0f", m; for (i = 1; i <= k; i++) printf " %.0f", v[i]; printf "\n" }' "$work/bench.csv"
