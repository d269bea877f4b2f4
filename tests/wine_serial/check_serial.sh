#!/bin/bash
# check_serial.sh HOST VMODEM DLL CHECK
# Runs the real Vorno.dll or Kelba.dll under Wine with COM1 (and for the
# dialog COM3) on pseudo-terminals served by the virtual modem.
#   exchange-smack, exchange-rmnc
#       three frames out, TX delays 16, 16, 22; the modem checks each frame,
#       notes the TXDELAY parameters and answers with a too-short frame, a
#       frame with a bad check and the data back; the host must get exactly
#       the three answers, then op_exit while its receive thread waits
#   dialog
#       the settings dialog under Xvfb with modems on COM1 and COM3, port 3
#   tworx
#       a host fault: two threads call op_receive. Six starts, five frames
#       out each, echoed by the modem: every frame answered once, both
#       receive threads end at op_exit, no handle (a second port open) left
#   portgone
#       the pseudo-terminal behind COM1 closed and made again while the
#       driver runs: the driver closes the port, keeps trying to reopen it
#       without spinning, and receives again once it is back
# Receive figures (CPU, losses, latency, stop times) are scripts/bench.sh's.
set -uo pipefail

host=$1
vmodem=$2
dll=$3
check=$4
name=$(basename "$dll" .dll)
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/ports.sh
source "$FLEX_ROOT/scripts/lib/ports.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
check_context="$name $check"

wine_env_start || exit 1
work=$(mktemp -d)
cleanup() {
  ports_stop_modems
  rm -rf "$work"
}
trap cleanup EXIT
ports_lock

# start_modem N ARGS...: a modem on COMn; its events go to $work/comN.log.
start_modem() {
  local n=$1
  shift
  ports_modem "$vmodem" "$n" "$work/com$n.log" "$@" || { echo "FAIL: no modem on COM$n"; exit 1; }
}

run_host() {
  local out=$1 rc=0
  shift
  wine_run 90 "$out" "$host" "$(wine_path "$dll")" "$@" 8>&- || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: host exited with $rc"
    cat "$out" "$out.err"
    exit 1
  fi
}

# The data of the n-th frame the host sends: 40 counting bytes from 0x10*n,
# then C0 DB.
frame_hex() {
  local i s=""
  for ((i = 0; i < 40; i++)); do s+=$(printf '%02X' $(((0x10 * $1 + i) & 0xFF))); done
  printf '%sC0DB' "$s"
}

# The TXDELAY parameter the modem must see for a TX delay of d.
param() {
  if [ "$name" = Vorno ]; then
    if [ "$1" -le 21 ]; then echo $(($1 * 12)); else echo 255; fi
  else
    echo "$1"
  fi
}

if [ "$name" = Vorno ]; then
  bitrate=9600 speeds=19200,38400,76800 bitrates=300,1200,2400,4800,9600,19200 txdelay=12
  speed_at=0 bitrate_at=4
else
  bitrate=1200 speeds=4800,9600,19200 bitrates=300,1200,2400 txdelay=25
  speed_at=2 bitrate_at=1
fi
# Under Wine a pseudo-terminal has no modem lines: the first EscapeCommFunction
# of the open (CLRRTS, 0x20060000) fails with error 50.
wine_debug=$((0x20060000 + 50))

case $check in
  exchange-smack | exchange-rmnc)
    variant=${check#exchange-}
    mode=0
    [ "$variant" = rmnc ] && mode=1
    start_modem 1 --variant "$variant" --answer short,bad,echo
    run_host "$work/host.txt" exchange "serial-$name-$variant" "$mode" 16 22
    load "$work/host.txt"
    expect init 1
    expect send1 1
    expect send2 1
    expect send3 1
    expect frames 3
    for n in 1 2 3; do
      expect "rx$n.length" 42
      expect "rx$n.channel" 200
      expect "rx$n.txdelay" 0
      expect "rx$n.data" "$(frame_hex "$n")"
    done
    expect rx_frames 3
    expect_at_most exit_ms 250
    expect receive_ended 1
    expect_at_most receive_end_ms 250
    expect after_exit_receive null
    expect reg.Port 1
    expect reg.Baudrate 19200
    expect reg.Mode "$mode"
    expect reg.Bitrate "$bitrate"
    expect reg.TxDelay 22
    expect reg.Debug "$wine_debug"
    n=$(printf '%s\n' "${!got[@]}" | grep -c '^reg\.')
    [ "$n" -eq 7 ] || fail "$n values in the key, expected 7"
    [[ ${got[reg.RxBuffer]-} =~ ^[1-9][0-9]*$ ]] ||
      fail "RxBuffer ${got[reg.RxBuffer]-<missing>}"

    # What the modem received, in order: every frame with a good check, the
    # parameter before the first and the third only.
    want=$(printf '%s\n' "txdelay $(param 16)" "frame $variant good 42 $(frame_hex 1)" \
      "frame $variant good 42 $(frame_hex 2)" "txdelay $(param 22)" \
      "frame $variant good 42 $(frame_hex 3)")
    seen=$(grep -E '^(txdelay|frame|drop)' "$work/com1.log")
    if [ "$seen" != "$want" ]; then
      echo "FAIL: the modem saw:"
      echo "$seen"
      echo "expected:"
      echo "$want"
      failures=$((failures + 1))
    fi
    ;;

  dialog)
    start_modem 1
    start_modem 3
    SERIAL_DIALOG_PAUSE_MS=${SERIAL_DIALOG_PAUSE_MS:-0} run_host "$work/host.txt" dialog \
      "serial-$name-dialog" 3
    load "$work/host.txt"
    expect found 1
    # A port Wine has created opens even with nothing behind it, as an idle
    # port does on Windows; besides the two served here, the machine's own
    # serial ports may have one (/dev/ttyS0 takes COM2).
    items="" selected=-1 count=0
    for n in 1 2 3 4; do
      [ -L "$WINEPREFIX/dosdevices/com$n" ] || continue
      [ "$n" = 3 ] && selected=$count
      items+="${items:+,}COM$n"
      count=$((count + 1))
    done
    expect port.items "$items"
    expect port.selected "$selected"
    expect baudrate.items "$speeds"
    expect baudrate.selected "$speed_at"
    expect mode.items SMACK,RMNC
    expect mode.selected 0
    expect bitrate.items "$bitrates"
    expect bitrate.selected "$bitrate_at"
    expect txdelay "$txdelay"
    expect result 1
    expect reg.Port 3
    ;;

  tworx)
    start_modem 1 --answer echo
    run_host "$work/host.txt" tworx "serial-$name-tworx" 6 5
    load "$work/host.txt"
    expect sent 30
    expect answered 30
    expect receive_ended 12
    expect handle_growth 0
    expect reg.Debug "$wine_debug"
    ;;

  portgone)
    start_modem 1 --answer echo
    wine_run 90 "$work/host.txt" "$host" "$(wine_path "$dll")" portgone "serial-$name-portgone" \
      "$(wine_path "$work")" 8>&- &
    host_pid=$!
    for _ in $(seq 400); do
      grep -q '^unplug=1' "$work/host.txt" 2>/dev/null && break
      sleep 0.05
    done
    # The modem goes away with its pseudo-terminal, and comes back on a new
    # one behind the same COM1 a second later.
    ports_stop_modems
    # Its number may go to another program's pseudo-terminal meanwhile: the
    # link goes too, as the device node of an unplugged adapter does.
    rm -f "$PORTS_DIR/com1"
    touch "$work/gone"
    sleep 1.5
    start_modem 1 --answer echo
    touch "$work/back"
    rc=0
    wait "$host_pid" || rc=$?
    [ "$rc" -eq 0 ] || { echo "FAIL: host exited with $rc"; cat "$work/host.txt" "$work/host.txt.err"; exit 1; }
    load "$work/host.txt"
    expect init 1
    expect send1 1
    expect before 1
    expect_at_most null_after_gone_ms 1000
    expect gone.tx_buffer null
    expect gone.send 0
    expect gone.state 0
    expect_at_most gone.nulls_per_s 150
    # The modem is back about 1.5 s after it went.
    expect_at_most reopened_ms 6000
    expect send2 1
    expect after 1
    expect frames 2
    expect_at_most exit_ms 250
    expect receive_ended 1
    expect reg.Port 1
    grep -q '^reopened_ms=' "$work/host.txt" && echo "port gone: $(grep -E '^(null_after_gone_ms|gone.nulls_per_s|back_ms|reopened_ms)=' "$work/host.txt" | tr '\n' ' ')"
    ;;

  *)
    echo "unknown check $check"
    exit 2
    ;;
esac

outputs=("$work/host.txt" "$work/host.txt.err" "$work"/com*.log)
[ -n "${SERIAL_WINE_VERBOSE:-}" ] && [ "$failures" -eq 0 ] && checks_show "${outputs[@]}"
checks_end "$name under Wine: $check" "${outputs[@]}"
