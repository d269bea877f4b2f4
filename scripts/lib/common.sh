# Shared by the scripts: where the tree and the build directories are.
# Sourced, not run.

FLEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# All build directories and the Wine prefix live under one root, which can be
# moved (e.g. to keep a second checkout's builds apart).
export FLEX_BUILD_ROOT=${FLEX_BUILD_ROOT:-$FLEX_ROOT/build}
mkdir -p "$FLEX_BUILD_ROOT"
FLEX_JOBS=${FLEX_JOBS:-$(nproc)}

# flex_build PRESET [TARGET...]: configures (once) and builds one preset into
# $FLEX_BUILD_ROOT/<preset>: everything, or only the targets named.
flex_build() {
  local preset=$1 dir=$FLEX_BUILD_ROOT/$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    (cd "$FLEX_ROOT" && cmake --preset "$preset" -B "$dir") >"$FLEX_BUILD_ROOT/configure-$preset.log" 2>&1 ||
      { cat "$FLEX_BUILD_ROOT/configure-$preset.log"; return 1; }
  fi
  cmake --build "$dir" -j "$FLEX_JOBS" ${1:+--target "$@"}
}

flex_say() { printf '\n==== %s\n' "$*"; }
