# shellcheck shell=bash
# The first step of scripts/run.sh and scripts/test.sh, sourced by both
# (they set `root` and `build` first):
#
#   setup_and_build JOB [ARGUMENT...]
#
# installs what JOB needs (scripts/setup.sh JOB), then builds into $build,
# incrementally, or afresh when --clean is among the arguments; the demo
# job builds only what the demo needs.  The other arguments are left in
# the array `rest`, in their order.
setup_and_build() {
  local job=$1 a
  shift
  local build_args=()
  [ "$job" = demo ] && build_args+=(--demo)
  rest=()
  for a in "$@"; do
    case "$a" in
      --clean) build_args+=(--clean) ;;
      *) rest+=("$a") ;;
    esac
  done
  "$root/scripts/setup.sh" "$job"
  GREBE_BUILD_DIR="$build" "$root/scripts/build.sh" "${build_args[@]}"
}
