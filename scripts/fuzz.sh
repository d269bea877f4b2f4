#!/bin/bash
# Runs every fuzz target longer than the test command does:
#   scripts/fuzz.sh [SECONDS [EXECUTIONS]]
# Each target runs for SECONDS (default 60) or until EXECUTIONS inputs
# (default: no cap), whichever comes first, from its seeds and what earlier
# runs found. FLEX_FUZZ_JOBS targets run at once (default 1). Prints per
# target the executions, coverage (libFuzzer's cov and ft) and findings;
# exits non-zero on a finding, whose input and report stay in the run
# directory. The targets come from the fuzz preset (ASan and UBSan at -O2);
# FLEX_FUZZ_PRESET=asan takes the unoptimised ones of the test command.
# FLEX_FUZZ_TARGETS="kiss dialog_nubix" runs only the targets named.
set -uo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

seconds=${1:-60}
executions=${2:--1}
jobs=${FLEX_FUZZ_JOBS:-1}
targets=(kiss kiss_tcp settings_vorno settings_kelba settings_nubix dialog_vorno dialog_kelba dialog_nubix)
if [ -n "${FLEX_FUZZ_TARGETS:-}" ]; then
  read -ra chosen <<<"$FLEX_FUZZ_TARGETS"
  for t in "${chosen[@]}"; do
    [[ " ${targets[*]} " == *" $t "* ]] || { echo "no fuzz target $t (targets: ${targets[*]})"; exit 1; }
  done
  targets=("${chosen[@]}")
fi

# The fuzzer runtime comes with clang's runtime package; setup.sh installs it.
if ! command -v clang++ >/dev/null ||
  ! dpkg-query -W -f='${db:Status-Status}' libclang-rt-14-dev 2>/dev/null | grep -qx installed; then
  "$FLEX_ROOT/scripts/setup.sh" || exit 1
fi

preset=${FLEX_FUZZ_PRESET:-fuzz}
flex_say "$preset: build the fuzz targets"
build_log=$FLEX_BUILD_ROOT/build-fuzz-$preset.log
if ! flex_build "$preset" "${targets[@]/#/fuzz_}" >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "build failed (log: $build_log)"
  exit 1
fi

bin=$FLEX_BUILD_ROOT/$preset/tests/fuzz
run_dir=$FLEX_BUILD_ROOT/fuzz-runs/run-$preset-$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"

# Seeds of a target: the two serial models share theirs.
seeds_of() {
  case $1 in
    settings_vorno | settings_kelba) echo settings_serial ;;
    dialog_vorno | dialog_kelba) echo dialog_serial ;;
    *) echo "$1" ;;
  esac
}

run_target() {
  local t=$1 t0=$SECONDS rc=0
  mkdir -p "$bin/found/$t"
  "$bin/fuzz_$t" -max_total_time="$seconds" -runs="$executions" -print_final_stats=1 \
    -artifact_prefix="$run_dir/$t-" "$bin/found/$t" "$FLEX_ROOT/tests/fuzz/corpus/$(seeds_of "$t")" \
    >"$run_dir/$t.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t0))" >"$run_dir/$t.status"
}

flex_say "fuzzing ${#targets[@]} targets, ${seconds} s each, $jobs at a time (logs: $run_dir)"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$t" &
done
wait

flex_say "results"
status=0
printf '%-16s %8s %12s %9s %6s %7s %9s\n' target seconds executions exec/s cov ft findings
for t in "${targets[@]}"; do
  log=$run_dir/$t.log
  read -r rc elapsed <"$run_dir/$t.status"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(find "$run_dir" -maxdepth 1 -name "$t-*" \( -name "*crash-*" -o -name "*leak-*" \
    -o -name "*timeout-*" -o -name "*oom-*" \) | wc -l)
  # A fuzzer that failed without writing an input still counts as a finding.
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings=1
  [ "$findings" -ne 0 ] && status=1
  printf '%-16s %8s %12s %9s %6s %7s %9s\n' "$t" "$elapsed" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "$findings"
done
if [ $status -ne 0 ]; then
  echo "FINDINGS: inputs and reports in $run_dir"
  grep -h -m 3 -E 'ERROR|runtime error|fuzz_.*\.cpp:[0-9]+: ' "$run_dir"/*.log
else
  echo "no findings"
fi
exit $status
