#!/usr/bin/env bash
# What the benchmark needs beyond scripts/setup.sh: Debian's i386 Redis,
# unpacked (not installed) into BUILD_DIR/redis, and the i386 libraries it
# loads, installed (they are Multi-Arch: same).  Idempotent; as an ordinary
# user the installation goes through sudo.
#
#   bench/setup.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench/setup.sh BUILD_DIR}
dest="$build/redis"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
libs=(libatomic1:i386 libjemalloc2:i386 liblzf1:i386 libssl3:i386 libsystemd0:i386)
missing=()
for p in "${libs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/setup.sh: installing ${missing[*]} (the libraries of the i386 redis-server)" >&2
  $SUDO apt-get install -y -q "${missing[@]}" >/dev/null
fi
if [ ! -x "$dest/usr/bin/redis-server" ] || [ ! -x "$dest/usr/bin/redis-benchmark" ]; then
  echo "bench/setup.sh: unpacking Debian's i386 redis-server and redis-tools into $dest" >&2
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/grebe-redis-deb.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -q redis-server:i386 redis-tools:i386 >/dev/null 2>&1)
  mkdir -p "$dest"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dest"; done
fi
"$dest/usr/bin/redis-server" --version >/dev/null
