#!/usr/bin/env bash
# Builds the Debian packages (libgrebe1, libgrebe-dev, grebe-tools) for
# i386 with debhelper, from a copy of the sources, into build-deb/ (or the
# directory named by GREBE_DEB_DIR), and runs lintian on them.
#
#   scripts/package.sh [--check]
#
#   --check   also install them into a scratch root (dpkg -x), check that
#             apt could install them here (simulated), and run grebe run,
#             grebe --help and man grebe-run from that root
#
# The build itself is `dpkg-buildpackage -b -ai386 -us -uc` in the copy.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${GREBE_DEB_DIR:-$root/build-deb}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
check=0
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    *) echo "package.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
"$root/scripts/setup.sh" package
start=$SECONDS
# make, in debian/rules, takes no blanks in the folder it builds in.
work=$(mktemp -d /tmp/grebe-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The sources only: the files git knows and new ones it does not ignore.
mkdir -p "$work/grebe-1.0.0"
if git -C "$root" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null -T - -cf - | tar -C "$work/grebe-1.0.0" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/grebe-1.0.0" -xf -
fi
log="$work/dpkg-buildpackage.log"
if ! (cd "$work/grebe-1.0.0" && dpkg-buildpackage -b -ai386 -us -uc) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "package: dpkg-buildpackage failed" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$work"/*.deb "$out"/
cp "$log" "$out"/
echo "package: built $(cd "$out" && ls ./*.deb | tr '\n' ' ')in $out ($((SECONDS - start)) s)" >&2
if ! lintian --fail-on error --suppress-tags-from-file /dev/null "$work"/*.changes >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "package: lintian found errors" >&2
  exit 1
fi
echo "package: lintian: no errors ($(grep -c '^W:' "$out/lintian.log" || true) warnings, $out/lintian.log)" >&2

[ $check -eq 1 ] || exit 0
"$root/tests/packages/check_debs.sh" "$out"
