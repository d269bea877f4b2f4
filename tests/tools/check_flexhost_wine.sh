#!/bin/bash
# check_flexhost_wine.sh FLEXHOST VMODEM DLL NOT_A_DRIVER CHECK
# flexhost.exe under Wine on the real Vorno.dll, COM1 on a pseudo-terminal
# served by the virtual modem.
#   send       the frame the modem decodes is the AX.25 frame asked for, with
#              the TX delay asked for; the station's repeat of it is shown
#   monitor    a frame the modem injects is shown with its callsigns
#   loop       100 frames, all answered by the modem's station
#   bad-input  not a DLL, a DLL without flexnet_driver, a missing file, an
#              invalid callsign, an over-long frame: a message, exit 1 or 2
set -uo pipefail

flexhost=$1
vmodem=$2
dll=$3
not_driver=$4
check=$5
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/ports.sh
source "$FLEX_ROOT/scripts/lib/ports.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
check_context=$check

wine_env_start || exit 1
work=$(mktemp -d)
trap 'ports_stop_modems; rm -rf "$work"' EXIT

# flexhost STATUS NAME ARGS...: runs flexhost.exe on the DLL; output in
# $work/NAME, its report in $work/NAME.txt.
flexhost() {
  local want=$1 name=$2 rc=0
  shift 2
  wine_run 120 "$work/$name" "$flexhost" "$@" 8>&- || rc=$?
  if [ "$rc" -ne "$want" ]; then
    fail "flexhost $* exited with $rc, expected $want"
    cat "$work/$name" "$work/$name.err"
  fi
}
session() {
  local name=$1
  shift
  flexhost 0 "$name" "$(wine_path "$dll")" "$@" --key "Software\\flexhost-test\\$check" --fresh \
    --set Port=1 --report "$(wine_path "$work")\\$name.txt"
  load "$work/$name.txt"
}

if [ "$check" != bad-input ]; then
  ports_lock
fi

case $check in
  send)
    ports_modem "$vmodem" 1 "$work/modem.log" --answer station || exit 1
    session send send --from dl1abc-7 --to aprs --via wide1-1 --text hello --txdelay 20
    expect sent 1
    expect setting.Port 1
    # Written out by hand from the AX.25 address rules: APRS with the command
    # bit, DL1ABC SSID 7, WIDE1 SSID 1 ending the field, UI, PID F0, "hello".
    frame=82A0A4A64040E08898628284866EAE92888A62406303F068656C6C6F
    # Vorno tells the modem a TX delay of 20 as 20 x 12.
    want=$(printf '%s\n' "txdelay 240" "frame smack good 28 $frame")
    seen=$(grep -E '^(txdelay|frame|drop)' "$work/modem.log")
    [ "$seen" = "$want" ] || fail "the modem saw:"$'\n'"$seen"$'\n'"expected:"$'\n'"$want"
    grep -q 'sent  DL1ABC-7>APRS,WIDE1-1: <UI C PID=F0> hello (28 bytes, TX delay 20)' "$work/send" ||
      fail "the sent frame is not shown"
    grep -q 'heard DL1ABC-7>APRS,WIDE1-1\*: <UI C PID=F0> hello' "$work/send" ||
      fail "the repeated frame is not shown"
    ;;
  monitor)
    fifo=$work/modem.in
    mkfifo "$fifo"
    exec 7<>"$fifo"
    PORTS_MODEM_INPUT=$fifo ports_modem "$vmodem" 1 "$work/modem.log" || exit 1
    session monitor monitor --seconds 6 &
    pid=$!
    # The driver drops what arrives before its port is open: inject until the
    # frame shows up.
    for _ in $(seq 20); do
      sleep 0.25
      echo "inject good 889862828486E0889660B0B2B46103F066726F6D20746865206D6F64656D" >&7
      grep -q 'heard' "$work/monitor" 2>/dev/null && break
    done
    wait "$pid"
    load "$work/monitor.txt"
    grep -q 'heard DK0XYZ>DL1ABC: <UI C PID=F0> from the modem' "$work/monitor" ||
      { fail "the injected frame is not shown"; cat "$work/monitor"; }
    [ "${got[heard]-0}" -ge 1 ] 2>/dev/null || fail "heard ${got[heard]-<missing>} frames"
    grep -q 'state idle' "$work/monitor" || fail "no channel state shown"
    ;;
  loop)
    ports_modem "$vmodem" 1 "$work/modem.log" --answer station || exit 1
    session loop loop 100 --from dl1abc --to dk0xyz
    expect count 100
    expect sent 100
    expect received 100
    expect lost 0
    grep -q '^loop result: 100 of 100 came back, 0 lost' "$work/loop" || fail "no result line"
    # 100 frames and frame 0, each decoded by the modem with a good check.
    n=$(grep -c '^frame smack good' "$work/modem.log")
    [ "$n" -eq 101 ] || fail "the modem decoded $n good frames, expected 101"
    ! grep -q '^frame smack bad\|^drop' "$work/modem.log" || fail "the modem dropped frames"
    # On a pseudo-terminal the first modem-line call of the port open fails.
    expect setting.Debug $((0x20060000 + 50))
    grep -q 'Debug of this run: 0x20060032: port open: clear RTS, system error 50' "$work/loop" ||
      fail "Debug is not shown decoded"
    ;;
  bad-input)
    printf 'not a library\n' >"$work/notes.dll"
    long=$(printf '01%.0s' $(seq 401))
    while IFS='|' read -r status says args; do
      read -ra argv <<<"${args//@WORK@/$(wine_path "$work")}"
      argv=("${argv[@]//@DLL@/$(wine_path "$dll")}")
      argv=("${argv[@]//@NOTDRIVER@/$(wine_path "$not_driver")}")
      argv=("${argv[@]//@LONG@/$long}")
      flexhost "$status" bad "${argv[@]}"
      grep -qF -e "$says" "$work/bad.err" || fail "${args}: no \"$says\" in: $(cat "$work/bad.err")"
    done <<'CASES'
2|cannot be loaded as a 32-bit Windows DLL|@WORK@/notes.dll info
2|is not a FlexNet driver: it has no export flexnet_driver|@NOTDRIVER@ info
2|no such file|@WORK@/missing.dll info
1|callsign "DL1#BC" may hold only letters and digits|@DLL@ send --from DL1#BC --to APRS
1|the frame would be 401 bytes; a host frame holds at most 400|@DLL@ send --hex @LONG@
1|name the driver DLL first|--help-me
1|--replug-after acts on the simulated world of the native builds only|@DLL@ loop --replug-after 2
CASES
    ;;
  *)
    echo "unknown check $check"
    exit 2
    ;;
esac

checks_end "flexhost.exe under Wine: $check" "$work"/*
