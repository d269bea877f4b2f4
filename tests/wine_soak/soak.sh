#!/bin/bash
# soak.sh HOST DLL MODEM CYCLES [FRAMES]
# Starts and stops the real driver DLL under Wine CYCLES times in one host
# process (tests/wine_soak/soak_host.exe), with a receive thread and frames
# flowing both ways in every cycle, and op_exit while the receive thread waits.
#   Vorno.dll, Kelba.dll  COM1 on a pseudo-terminal whose virtual modem
#                         (MODEM: tools/vmodem, built natively) echoes every
#                         frame; FRAMES frames a cycle (default 4)
#   Nubix.dll             the virtual Nubix modem (MODEM: the folder with
#                         flexvhid.sys and vmodem.exe) as an echoing station,
#                         unplugged and plugged in again every cycle; FRAMES
#                         frames before the unplug and as many after (default 2)
# Prints the process's handles and threads before the first cycle and after
# the last, op_exit median/p95/max and the frames sent, received and lost.
# Fails on more handles or threads after than before, an op_exit over
# SOAK_EXIT_LIMIT_MS (default 5000: a serial op_exit during the port's line
# reset takes about a second) or one that never returns, a lost frame, or a
# cycle in which the frames or the unplug did not happen.
# The Nubix prefix is $FLEX_BUILD_ROOT/vhid-soak (SOAK_VHID_WORK), kept between
# runs with its wineserver.
set -uo pipefail

host=$(realpath "$1")
dll=$(realpath "$2")
modem=$(realpath "$3")
cycles=$4
name=$(basename "$dll" .dll)
here=$(cd "$(dirname "$0")" && pwd)
exit_limit=${SOAK_EXIT_LIMIT_MS:-5000}

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
check_context="$name soak"

work=$(mktemp -d)
out=$work/soak.txt
# The host ends itself 30 s into a hung call; this bounds everything else.
seconds=$((120 + cycles * 20))
rc=0

if [ "$name" = Nubix ]; then
  kind=nubix frames=${5:-2}
  export VHID_TEMPLATE=$FLEX_BUILD_ROOT/vhid-template
  # shellcheck source=../../tools/vhid/vhid_env.sh
  source "$FLEX_ROOT/tools/vhid/vhid_env.sh"
  vhid_env_init "${SOAK_VHID_WORK:-$FLEX_BUILD_ROOT/vhid-soak}"
  VHID_BIN=$modem
  trap 'rm -rf "$work"' EXIT
  vhid_ready || { echo "FAIL: no prefix with the virtual device"; exit 1; }
  t0=$SECONDS
  vhid_wine "$seconds" "$host" "$(winepath -w "$dll")" nubix "$cycles" "$frames" \
    "$(winepath -w "$VHID_BIN/vmodem.exe")" </dev/null >"$out" 2>"$out.err" || rc=$?
else
  kind=serial frames=${5:-4}
  # shellcheck source=../../scripts/lib/wine.sh
  source "$FLEX_ROOT/scripts/lib/wine.sh"
  # shellcheck source=../../scripts/lib/ports.sh
  source "$FLEX_ROOT/scripts/lib/ports.sh"
  wine_env_start || exit 1
  trap 'ports_stop_modems; rm -rf "$work"' EXIT
  ports_lock
  ports_modem "$modem" 1 "$work/com1.log" --answer echo || { echo "FAIL: no modem on COM1"; exit 1; }
  t0=$SECONDS
  wine_run "$seconds" "$out" "$host" "$(wine_path "$dll")" serial "$cycles" "$frames" 8>&- ||
    rc=$?
fi
elapsed=$((SECONDS - t0))

load "$out"
[ "$rc" -eq 0 ] || fail "host exited with $rc"
if [ "$(g hung)" != 0 ]; then
  fail "hung in $(g hung.what) of cycle $(g hung.cycle) (no answer within 30 s)"
fi

# op_exit times: median, 95th percentile and maximum (nearest rank).
grep -o '^exit_ms\.[0-9]*=[0-9.]*' "$out" | cut -d= -f2 | sort -n >"$work/exits"
read -r timed median p95 max <<<"$(awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "0 - - -"; exit }
  m = int((NR + 1) / 2); p = int(NR * 0.95); if (p < NR * 0.95) p++
  print NR, v[m], v[p], v[NR] }' "$work/exits")"

per_cycle=$frames
[ "$kind" = nubix ] && per_cycle=$((2 * frames))

echo "$name.dll under Wine: $cycles cycles of op_init, receive thread, $per_cycle frames" \
  "echoed$([ "$kind" = nubix ] && echo ", unplug and replug"), op_exit while receiving"
echo "  handles: $(g handles_before) before, $(g handles_connected) while running," \
  "$(g handles_after_first) after the first cycle, $(g handles_after) after the last"
echo "  threads: $(g threads_before) before, $(g threads_connected) while running," \
  "$(g threads_after_first) after the first cycle, $(g threads_after) after the last"
echo "  op_exit: median $median ms, p95 $p95 ms, max $max ms ($timed timed)"
echo "  frames:  $(g sent) sent, $(g received) received, $(g lost) lost" \
  "($(g refused) refused by the driver, $(g unexpected) unexpected)"
if [ "$kind" = serial ]; then
  decoded=$(grep -c "^frame [a-z]* good " "$work/com1.log")
  dropped=$(grep -c '^drop' "$work/com1.log")
  echo "  modem:   $decoded frames decoded with a good check, $dropped dropped bytes runs"
else
  station=$(sed -n 's/^modem: echo frames=\([0-9]*\) dropped=\([0-9]*\)$/\1 \2/p' "$out")
  read -r decoded dropped <<<"${station:-? ?}"
  echo "  station: $decoded frames echoed, $dropped answers due while unplugged"
fi
echo "  run time: $(g run_ms) ms in the host, $elapsed s in all"

# After a hang the process was ended: its counts and frames are incomplete.
if [ "$(g hung)" = 0 ]; then
  # Nothing a cycle started may outlive it.
  [[ $(g handles_before) =~ ^[0-9]+$ ]] && [ "$(g handles_before)" -gt 0 ] ||
    fail "no handle count before the first cycle"
  # The port or device and the receive thread at least.
  [ "$(g handles_connected)" -ge $(($(g handles_before) + 2)) ] 2>/dev/null ||
    fail "the count saw no handles of the running driver: $(g handles_connected)"
  [ "$(g threads_connected)" -gt "$(g threads_before)" ] 2>/dev/null ||
    fail "the count saw no thread while the driver ran: $(g threads_connected)"
  [ "$(g handles_after)" -le "$(g handles_before)" ] 2>/dev/null ||
    fail "handles: $(g handles_before) before, $(g handles_after) after; new: $(g handles_new)"
  [ "$(g threads_after)" -le "$(g threads_before)" ] 2>/dev/null ||
    fail "threads: $(g threads_before) before, $(g threads_after) after"
  expect cycles "$cycles"
  [ "$timed" = "$cycles" ] || fail "$timed op_exit times for $cycles cycles"
  awk -v limit="$exit_limit" '$1 > limit { n++ } END { exit n > 0 }' "$work/exits" ||
    fail "op_exit over $exit_limit ms: $(awk -v limit="$exit_limit" '$1 > limit' "$work/exits" |
      paste -sd' ') ms"
  # Frames flowed in every cycle and none went missing.
  expect sent $((cycles * per_cycle))
  expect lost 0
  expect unexpected 0
  expect not_receiving 0
  expect init_failed "<missing>"
  [ "$decoded" = "$(g sent)" ] || fail "the modem decoded $decoded frames, the host sent $(g sent)"
  if [ "$kind" = nubix ]; then
    expect modem_failures 0
    expect unplug_unnoticed 0
    [ "$dropped" = 0 ] || fail "$dropped echoes were due while the modem was unplugged"
  else
    [ "$dropped" = 0 ] || fail "the modem dropped $dropped runs of bytes"
  fi
fi

outputs=("$out" "$out.err")
[ "$kind" = serial ] && outputs+=("$work/com1.log")
checks_end "$name soak under Wine, $cycles cycles" "${outputs[@]}"
