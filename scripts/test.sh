#!/bin/bash
# The test command: set-up, the native tests in three builds (plain,
# ASan+UBSan, TSan), then the cross build with the DLL table checks and the
# real DLLs under Wine. Prints each ctest summary; exits non-zero if anything
# failed.
set -uo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

start=$SECONDS
"$FLEX_ROOT/scripts/setup.sh" || exit 1

declare -a summary
status=0

# run_preset PRESET: builds it and runs its ctest; notes the outcome.
run_preset() {
  local preset=$1 t0=$SECONDS dir=$FLEX_BUILD_ROOT/$1 log=$FLEX_BUILD_ROOT/build-$1.log
  flex_say "$preset: build"
  if ! flex_build "$preset" >"$log" 2>&1; then
    tail -n 60 "$log"
    summary+=("$preset: BUILD FAILED (log: $log)")
    status=1
    return
  fi
  if [ "$preset" = win32 ] && ! check_deliverables "$dir"; then
    summary+=("$preset: deliverables missing")
    status=1
  fi
  flex_say "$preset: ctest"
  local out=$FLEX_BUILD_ROOT/ctest-$preset.log rc=0
  # A test without a time limit of its own gets 5 minutes, so that one that
  # hangs cannot hold the whole run.
  ctest --test-dir "$dir" -j "$FLEX_JOBS" --timeout 300 --output-on-failure 2>&1 | tee "$out" ||
    rc=$?
  [ "$rc" -eq 0 ] || status=1
  local line
  line=$(grep -E 'tests passed|No tests were found' "$out" | tail -n 1)
  summary+=("$preset: ${line:-no ctest summary} ($((SECONDS - t0)) s)")
  grep -q 'out of 0$\|No tests were found' "$out" && { summary+=("$preset: NO TESTS"); status=1; }
}

check_deliverables() {
  local dir=$1 ok=0 name
  for name in Vorno Kelba Nubix; do
    if [ -z "$(find "$dir" -name "$name.dll" -not -path '*/CMakeFiles/*' -print -quit)" ]; then
      echo "missing $name.dll in $dir"
      ok=1
    fi
  done
  return $ok
}

for preset in native asan tsan win32; do run_preset "$preset"; done

flex_say "summary"
printf '%s\n' "${summary[@]}"
echo "total $((SECONDS - start)) s"
[ $status -eq 0 ] && echo "ALL PASSED" || echo "FAILED"
exit $status
