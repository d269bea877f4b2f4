#!/bin/bash
# The main command: builds the three driver DLLs, then runs each one under
# Wine in the host stand-in and prints its identity, its version and the
# settings it wrote to its registry key.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"
# shellcheck source=lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"

"$FLEX_ROOT/scripts/setup.sh"

dir=$FLEX_BUILD_ROOT/win32
log=$FLEX_BUILD_ROOT/build-win32.log
flex_say "building the DLLs (log: $log)"
flex_build win32 >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }

hoststub=$dir/tools/hoststub/hoststub.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for name in Vorno Kelba Nubix; do
  dll=$(find "$dir" -name "$name.dll" -not -path '*/CMakeFiles/*' -print -quit)
  if [ -z "$dll" ]; then
    echo "$name.dll was not built"
    exit 1
  fi
  flex_say "$name.dll ($(stat -c %s "$dll") bytes)"
  wine_run 60 "$work/ident" "$hoststub" "$(wine_path "$dll")" ident ||
    { cat "$work/ident" "$work/ident.err"; exit 1; }
  wine_run 60 "$work/init" "$hoststub" "$(wine_path "$dll")" init-channel-test ||
    { cat "$work/init" "$work/init.err"; exit 1; }
  sed -n 's/^ident="\(.*\)"$/identity: \1/p; s/^version="\(.*\)"$/version:  \1/p' "$work/ident"
  key=$(sed -n 's/^key=//p' "$work/init")
  echo "settings written to $key (op_init on channel 300, then op_exit):"
  sed -n 's/^reg\./  /p' "$work/init"
done
