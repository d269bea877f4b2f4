#!/bin/bash
# run_under_wine.sh EXE [ARGS...]: runs a Windows test program under Wine in
# the project's prefix and passes on its output and exit status.
set -uo pipefail

# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"

wine_env_start || exit 1
out=$(mktemp)
trap 'rm -f "$out" "$out.err"' EXIT
rc=0
wine_run 120 "$out" "$@" || rc=$?
cat "$out"
[ "$rc" -eq 0 ] || { cat "$out.err"; echo "exit status $rc"; }
exit "$rc"
