#!/bin/bash
# check_nubix.sh HOST DLL CHECK
# Runs the Nubix host stand-in under Wine on the real Nubix.dll. Wine has a
# HID.DLL but no Nubix modem, so the driver binds and then finds no device.
#   no-device  the start, receive, send and stop answers and the saved key
#   template   dialog template 101 byte for byte against template_101.txt
#   dialog     the dialog on a given mode under Xvfb, changed and closed with OK
#              (a screenshot goes to $FLEX_BUILD_ROOT/nubix-dialog.png when
#              ImageMagick's import is there)
set -uo pipefail

host=$1
dll=$2
check=$3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"

wine_env_start || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT




# The seven values and nothing else.
expect_key() {
  local pair
  for pair in "$@"; do expect "reg.${pair%%=*}" "${pair#*=}"; done
  local n
  n=$(printf '%s\n' "${!got[@]}" | grep -c '^reg\.')
  [ "$n" -eq 7 ] || fail "$n values in the key, expected 7"
}

run_host() {
  local out=$1 rc=0
  shift
  wine_run 60 "$out" "$host" "$(wine_path "$dll")" "$@" || rc=$?
  [ "$rc" -eq 0 ] || { echo "FAIL: host exited with $rc"; cat "$out" "$out.err"; exit 1; }
}

case $check in
  no-device)
    run_host "$work/out" no-device
    load "$work/out"
    expect init 1
    expect ready 1
    # The first call finds no modem and answers after about 20 ms plus one
    # discovery; so does every later one.
    expect receive null
    expect_at_most receive_ms 1000
    expect receive2 null
    expect_at_most receive2_ms 1000
    expect tx_buffer ptr
    expect send 0
    expect state 0
    expect exit 0
    expect_at_most exit_ms 1000
    expect receive_after_exit null
    # "Debug": no interface with the modem's identifiers, ERROR_NO_MORE_ITEMS.
    expect_key TxD1200=25 TxD4800=16 TxD9600=12 Debug=$((0x21020000 + 259)) Mode=0 RXbuffer=0 \
      Version=0
    ;;
  template)
    run_host "$work/out" template
    if ! diff -u "$here/template_101.txt" "$work/out"; then
      echo "FAIL: dialog template 101 differs"
      failures=$((failures + 1))
    fi
    ;;
  dialog)
    # Mode 2 (TX 1k2 /RX 9k6) is marked by button 1004.
    go=$work/go
    out=$work/out
    wine_run 60 "$out" "$host" "$(wine_path "$dll")" dialog 2 "$(wine_path "$go")" &
    pid=$!
    for _ in $(seq 1000); do
      grep -q '^dialog_open=1' "$out" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    if grep -q '^dialog_open=1' "$out" 2>/dev/null && command -v import >/dev/null &&
      import -version 2>/dev/null | grep -q ImageMagick; then
      timeout 20 import -window root -display "$DISPLAY" "$FLEX_BUILD_ROOT/nubix-dialog.png" ||
        echo "note: no screenshot"
    fi
    touch "$go"
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || { echo "FAIL: host exited with $rc"; cat "$out" "$out.err"; exit 1; }
    load "$out"
    expect label_before '"USB 1296"'
    expect open.caption '"Nubix Configuration"'
    expect open.marked 1004
    expect open.edit1005 '"12"'
    expect open.edit1006 '"16"'
    expect open.edit1007 '"25"'
    # The click on "TX/RX 4k8" clears the group's other button.
    expect changed.marked 1001
    expect dialog_result 1
    expect label_after '"USB 4848"'
    expect_key TxD1200=25 TxD4800=16 TxD9600=255 Debug=0 Mode=4 RXbuffer=0 Version=0
    ;;
  *)
    echo "unknown check $check"
    exit 1
    ;;
esac

checks_end "Nubix under Wine: $check" "$work/out"
