#!/bin/bash
# check_flexhost_native.sh BIN_DIR
# The native flexhost builds end to end on the simulated machine: loops
# against the virtual station through each driver (Nubix with an unplug and
# replug on the way), a digipeated frame, the simulated settings dialog, the
# warning of a serial "Mode" that is no variant, and bad input refused with a
# message and exit status 1 or 2.
set -uo pipefail
# shellcheck source=../../scripts/lib/checks.sh
source "$(dirname "$0")/../../scripts/lib/checks.sh"

bin=$(cd "$1" && pwd) || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# run NAME EXPECTED_STATUS PROGRAM ARGS...: output in NAME.out/.err, the
# report (when asked for with --report NAME.txt) loaded into got[].
run() {
  local name=$1 want=$2 rc=0
  shift 2
  "$@" >"$name.out" 2>"$name.err" || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "$name: exit status $rc, expected $want"
    cat "$name.out" "$name.err"
  fi
  load "$name.txt"
}

check_context=vorno
run vorno 0 "$bin/flexhost-vorno" loop 20 --key vorno.key --fresh --set Port=1 --report vorno.txt
expect sent 20
expect received 20
expect lost 0
# The station also answers frame 0, which waits for everyone to be ready.
expect station.answered 21
expect station.bad_checks 0
expect setting.Port 1
expect setting.Debug 0
# Vorno sends TX delay 12 (120 ms) as the parameter 12 x 12.
expect station.last_txdelay 144

check_context=kelba
run kelba 0 "$bin/flexhost-kelba" loop 20 --key kelba.key --fresh --set Port=1 --set Mode=1 \
  --txdelay 40 --report kelba.txt
expect received 20
expect lost 0
expect setting.Mode 1
expect station.last_txdelay 40

check_context=nubix
run nubix 0 "$bin/flexhost-nubix" loop 20 --key nubix.key --fresh --replug-after 10 --report nubix.txt
expect received 20
expect lost 0
expect modem.replugs 1
# One mode report for the first connection and one after the replug.
expect modem.mode_reports 2
expect setting.Version 3
# The unplug ends the reader's read with "device not connected" (1167).
expect setting.Debug $((0x25010000 + 1167))
grep -q 'unplugged for 300 ms and plugged in again' nubix.out || fail "no replug line"

check_context=digipeat
run digi 0 "$bin/flexhost-vorno" send --key vorno.key --from dl1abc --to aprs --via relay \
  --text "via the relay" --listen 0.5 --report digi.txt
expect sent 1
expect heard 1
grep -q 'heard DL1ABC>APRS,RELAY\*: <UI C PID=F0> via the relay' digi.out ||
  fail "the repeated frame was not shown"

check_context=config
run cancel 0 "$bin/flexhost-kelba" config --key config.key --fresh --cancel --report cancel.txt
expect setting.Port 0
expect dialog 0
run ok 0 "$bin/flexhost-kelba" config --key config.key --report ok.txt
expect setting.Port 1
expect dialog 1
grep -q '^Port=dword:1$' config.key || fail "the key file does not hold Port 1"

# A serial "Mode" other than 0 or 1 is kept as stored, and info warns of it.
check_context=mode
run mode7 0 "$bin/flexhost-kelba" info --key mode.key --fresh --set Mode=7 --report mode7.txt
expect setting.Mode 7
grep -q '^warning: Mode 7 is neither 0 (SMACK) nor 1 (RMNC)' mode7.out || fail "no warning of Mode 7"
run mode1 0 "$bin/flexhost-kelba" info --key mode.key --set Mode=1 --report mode1.txt
expect setting.Mode 1
! grep -q 'warning' mode1.out || fail "a warning for Mode 1"

# Bad input: a message on stderr, exit status 1 (command line) or 2 (key).
check_context=bad-input
printf 'Port=dword:1\nBaudrate\n' >broken.key
while IFS='|' read -r status says args; do
  read -ra argv <<<"$args"
  run bad "$status" "$bin/flexhost-vorno" "${argv[@]}"
  grep -qF -e "$says" bad.err || { fail "$args: no \"$says\" in:"; cat bad.err; }
done <<'CASES'
1|callsign "DL1#BC" may hold only letters and digits|send --from DL1#BC --to APRS
1|SSID of "N0CALL-16" must be 0 to 15|loop --from N0CALL-16
1|--hex ZZ: expected hex bytes|send --hex ZZ
1|--replug-after needs the simulated Nubix modem|loop --replug-after 3
2|broken.key: line 2: expected name=type:value|info --key broken.key
CASES
long=$(printf 'x%.0s' $(seq 390))
run long 1 "$bin/flexhost-vorno" send --from A --to B --text "$long"
grep -q 'the frame would be 406 bytes; a host frame holds at most 400' long.err ||
  fail "over-long frame: message missing"

checks_end "flexhost native: loops through Vorno, Kelba and Nubix (replug), digipeat, dialog, Mode warning, bad input"
