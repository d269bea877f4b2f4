#!/bin/bash
# check_host.sh HOSTSTUB DLL
# Runs the host stand-in under Wine on one driver DLL and checks its answers:
# the codes a host may send before op_init, then op_init on channel 300 with
# an empty settings key, the channel tests on channels 44, 300 and 45, op_exit,
# and the settings the driver left in the key.
set -euo pipefail

hoststub=$1
dll=$2
name=$(basename "$dll" .dll)

# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
check_context=$name

# What each driver answers with an empty key: identity, family, and the
# defaults it falls back to.
case $name in
  Vorno)
    version=1.0a family=serial speed_code=64 bitrate=96 txdelay=12
    settings="Baudrate=19200 Bitrate=9600 Debug=0 Mode=0 Port=0 RxBuffer=0 TxDelay=12"
    ;;
  Kelba)
    version=1.0a family=serial speed_code=512 bitrate=12 txdelay=25
    settings="Baudrate=19200 Bitrate=1200 Debug=0 Mode=0 Port=0 RxBuffer=0 TxDelay=25"
    ;;
  Nubix)
    version=0.4a family=usb speed_code=64 bitrate=96 txdelay=12
    settings="Debug=0 Mode=0 RXbuffer=0 TxD1200=25 TxD4800=16 TxD9600=12 Version=0"
    ;;
  *)
    echo "no expectations for $name"
    exit 1
    ;;
esac

wine_env_start

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run COMMAND: runs hoststub and loads its key=value lines into got[].
run() {
  local out=$work/$1.txt rc=0
  wine_run 60 "$out" "$hoststub" "$(wine_path "$dll")" "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: hoststub $1 exited with $rc"
    cat "$out" "$out.err"
    exit 1
  fi
  load "$out"
}

run ident
expect interface 1
expect channel_count 1
expect ident "\"$name\""
expect version "\"$version\""
for code in 0 23 24 1000; do expect "code$code" 0; done

run init-channel-test "$name"
expect init 1
expect exit 0

# 44 and 300 both name the library's channel after op_init(300).
if [ $family = serial ]; then
  # No port is chosen in an empty key: not ready, no label, no transmitter.
  ready=0 label='""' tx_buffer=null
else
  ready=1 label='"USB 9696"' tx_buffer=ptr
fi
for ch in 44 300; do
  expect ch$ch.label "$label"
  expect ch$ch.ready $ready
  expect ch$ch.set_word $ready
  expect ch$ch.word "$(g ch$ch.word_sent)"
  expect ch$ch.statistics ptr
  expect ch$ch.state 0
  expect ch$ch.speed_code $speed_code
  expect ch$ch.tx_buffer $tx_buffer
  expect ch$ch.bitrate $bitrate
  expect ch$ch.set_txdelay 0
  expect ch$ch.txdelay_seen "$(g ch$ch.txdelay_sent)"
done
expect ch44.txdelay $txdelay
expect ch300.txdelay "$(g ch44.txdelay_sent)"

# 45 does not.
expect ch45.ready 0
expect ch45.set_word 0
expect ch45.word "$(g ch300.word_sent)"
expect ch45.statistics null
expect ch45.state 5
expect ch45.speed_code 0
expect ch45.tx_buffer null
expect ch45.set_txdelay 0
if [ $family = serial ]; then
  # The serial drivers answer the TX-delay and bit-rate codes on any channel.
  expect ch45.label '""'
  expect ch45.txdelay "$(g ch300.txdelay_sent)"
  expect ch45.bitrate $bitrate
  expect ch45.txdelay_seen "$(g ch45.txdelay_sent)"
else
  expect ch45.label null
  expect ch45.txdelay 0
  expect ch45.bitrate 0
  expect ch45.txdelay_seen "$(g ch300.txdelay_sent)"
fi

# The key holds exactly the driver's seven values, corrected to defaults.
for pair in $settings; do expect "reg.${pair%%=*}" "${pair#*=}"; done
saved=$(printf '%s\n' "${!got[@]}" | grep -c '^reg\.' || true)
[ "$saved" -eq 7 ] || fail "$saved values in the settings key, expected 7"

checks_end "$name under Wine: identity, codes 0/23/24/1000, channel tests after op_init(300), settings" \
  "$work"/*.txt
