#!/bin/bash
# check_nubix_vhid.sh HOST DLL VHID_BIN CHECK
# The real Nubix.dll under Wine against the virtual Nubix modem, in a prefix of
# its own ($FLEX_BUILD_ROOT/vhid-nubix) with the device installed. HOST is
# nubix_vhid_host.exe, VHID_BIN the folder with flexvhid.sys and vmodem.exe.
#   smoke       the virtual device itself (tests/wine_vhid/smoke.sh)
#   connect     discovery past Wine's own HID devices; the mode report of a
#               mode and its TX delays, one case per line of a table
#   first-send  op_send before any op_receive: the mode report, the TXDELAY
#               report and the data reports, byte for byte
#   receive     op_channel_state after a status report; a received frame
#               stamped with the host's channel
#   unplug      unplug and replug while the receive thread waits
#   exit        op_exit while the receive thread waits
#   tworx       a host fault: two receive threads; 400 frames from the modem,
#               each answered once, both threads ended by op_exit
#   stall       a modem that stops taking output reports: op_send answers 0
#               within about a second, then reconnects once it takes them again
#   session     the main job's Nubix session (nubix_session.sh), 5 frames each
#               side of an unplug and replug
# Every check that runs the DLL also wants as many threads and handles in the
# host process after op_exit as before op_init.
set -uo pipefail

host=$(realpath "$1")
dll=$(realpath "$2")
vhid_bin=$(realpath "$3")
check=$4
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# One template for every prefix with the virtual device.
export VHID_TEMPLATE=$FLEX_BUILD_ROOT/vhid-template

if [ "$check" = smoke ]; then
  exec "$here/smoke.sh" "$FLEX_BUILD_ROOT/vhid-smoke"
fi

# shellcheck source=../../tools/vhid/vhid_env.sh
source "$FLEX_ROOT/tools/vhid/vhid_env.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
vhid_env_init "$FLEX_BUILD_ROOT/vhid-nubix"
VHID_BIN=$vhid_bin
vhid_ready || { echo "FAIL: no prefix with the virtual device"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT




# expect_range KEY LOW HIGH: a whole number within LOW..HIGH.
expect_range() {
  local v=${got[$1]-}
  if ! [[ $v =~ ^[0-9]+$ ]] || [ "$v" -lt "$2" ] || [ "$v" -gt "$3" ]; then
    fail "$1: got ${v:-<missing>}, expected $2..$3"
  fi
}

# The lines of FILE that match the extended regex, against the expected lines.
expect_lines() {
  local file=$1 regex=$2
  shift 2
  if ! diff -u <(printf '%s\n' "$@") <(grep -E -- "$regex" "$file"); then
    fail "lines matching '$regex' differ (- expected, + got)"
  fi
}

run_host() {
  local out=$1 rc=0
  shift
  vhid_wine 120 "$host" "$(winepath -w "$dll")" "$(winepath -w "$VHID_BIN/vmodem.exe")" "$@" \
    </dev/null >"$out" 2>"$out.err" || rc=$?
  if [ "$rc" -ne 0 ] || grep -q '^error=' "$out"; then
    fail "host $* exited with $rc"
    cat "$out" "$out.err"
    exit 1
  fi
  load "$out"
}

# Nothing of a connection may outlive op_exit. The counts taken while it was
# open must have seen its reader thread and handles, or their agreement would
# prove nothing.
expect_released() {
  local before=${got[threads_before]-0} handles=${got[handles_before]-0}
  expect_range threads_connected $((before + 1)) 1000
  expect_range handles_connected $((handles + 3)) 100000
  expect threads_after "$before"
  expect handles_after "$handles"
}

# The modem's interface is the last of three: the DLL asked for interfaces 0,
# 1 and 2, opened the two of Wine's own to read their identifiers, and opened
# the modem's three times (control, read, write).
expect_discovery() {
  expect discoveries 1
  expect enum 0,1,2
  local modem others
  modem=$(grep -c '^open\.[0-9]*=ok .*vnubix' "$1")
  others=$(grep '^open\.' "$1" | grep -vc 'vnubix')
  [ "$modem" = 3 ] || fail "the modem's interface opened $modem times, expected 3"
  [ "$others" = 2 ] || fail "$others other interfaces examined, expected 2"
}

case $check in
  connect)
    # Settings in the key | the mode report on connect. The delays travel in
    # the order 9600, 1200, 4800; the POCSAG modes carry none.
    while IFS='|' read -r settings report; do
      # shellcheck disable=SC2086
      run_host "$work/out" connect $settings
      expect init 1
      expect_lines "$work/out" '^modem: mode ' "modem: mode $report"
      expect reg.Debug 0
      expect_discovery "$work/out"
      expect_released
    done <<'EOF'
Mode=3 TxD9600=12 TxD4800=16 TxD1200=25|00 13 0C 19 02 02 10 02 C0
Mode=4 TxD9600=33 TxD4800=66 TxD1200=99|00 14 21 63 02 02 42 02 C0
Mode=6 TxD9600=12 TxD4800=16 TxD1200=25|00 31 00 00 00 00 00 00 C0
EOF
    ;;
  first-send)
    run_host "$work/out" first-send
    expect send1 1
    expect send2 1
    # Wine's hidclass hands the device 8 bytes without the report ID (n=8);
    # the DLL wrote 9 and the controller shows the report ID again.
    sed -n 's/^modem: [0-9]* +[0-9]* \(feature\|output\) n=[0-9]* /\1 /p' "$work/out" \
      >"$work/reports"
    expect_lines "$work/reports" . \
      "feature 00 13 0C 19 02 02 10 02 C0" \
      "output 00 C0 01 19 C0 C0 C0 C0 C0" \
      "output 00 C0 20 61 62 63 DB DD 54" \
      "output 00 C0 C0 C0 C0 C0 C0 C0 C0" \
      "output 00 C0 20 61 62 63 DB DD 54" \
      "output 00 C0 C0 C0 C0 C0 C0 C0 C0"
    # The modem's own decoder agrees: one TXDELAY, two frames with good checks.
    expect_lines "$work/out" '^modem: (txdelay|frame|badcheck|other)' \
      "modem: txdelay 25" "modem: frame 616263" "modem: frame 616263"
    expect reg.Debug 0
    expect_discovery "$work/out"
    expect_released
    ;;
  receive)
    run_host "$work/out" receive 200
    expect init 1
    expect state_connected 0
    # TX busy and DCD from flags 0x0C, nothing waiting in the ring.
    expect state_after_status 48
    expect_range state_after_status_ms 0 1000
    expect frame.channel 200
    expect frame.txdelay 0
    expect frame.data 9C94A6A860406096A88484A0A66103F0C0DBDBDC746573742031
    expect rx_frames 1
    expect reg.Version 7
    expect_range reg.RXbuffer 8 1024
    expect reg.Debug 0
    expect_released
    ;;
  unplug)
    run_host "$work/out" unplug
    # Every call while the modem is away answers null after one discovery.
    # Counted from the start of the unplug command, which itself takes about
    # 100 ms under Wine: the null has to follow its end closely.
    expect_range first_null_ms 0 $((${got[unplug_command_ms]:-0} + 250))
    expect_range null_calls_while_unplugged 5 1000
    expect null_calls_one_discovery "${got[null_calls]}"
    expect most_discoveries_in_a_call 1
    # The first frame after the replug, with nothing from the host but op_receive.
    expect frame2.data 9C94A6A860406096A88484A0A66103F0746573742032
    expect frames_after_unplug 1
    # The reader thread's failed read (0x25010000), whatever the system's
    # error number.
    expect debug.location "reader thread: read failed"
    expect reg.Version 7
    expect_range reg.RXbuffer 8 1024
    # On reconnection the modem gets its mode report again.
    seq=$(sed -n 's/^modem: [0-9]* +[0-9]* \(feature\|removed\|started\).*/\1/p' "$work/out" |
      paste -sd' ')
    [ "$seq" = "feature removed started feature" ] ||
      fail "device events '$seq', expected 'feature removed started feature'"
    expect_released
    echo "measured: Debug $(printf 0x%08X "${got[reg.Debug]}"), system error ${got[debug.error]};" \
      "first null ${got[first_null_ms]} ms after the unplug began," \
      "${got[first_null_after_command_ms]} ms after the unplug command returned;" \
      "${got[null_calls_while_unplugged]} calls in 500 ms unplugged"
    ;;
  session)
    # The main job's Nubix session, shorter, in this prefix.
    if ! VHID_KEEP=1 NUBIX_SESSION_REPORT=$work/report "$here/nubix_session.sh" "$host" "$dll" \
      "$VHID_BIN" 5 "$VHID_WORK" >"$work/out" 2>&1; then
      fail "the session did not bring every frame back"
    fi
    cat "$work/out"
    load "$work/report"
    expect sent 10
    expect received 10
    expect lost 0
    expect station.echoed 10
    expect unplug.send_refused 1
    ;;
  stall)
    run_host "$work/out" stall
    expect send1 1
    expect send_stalled 0
    expect_range send_stalled_ms 900 2000
    # The write was cancelled by the DLL's own thread and reached the device
    # as a cancel: nothing stays held.
    grep -q '^modem: state .* out_stalled=1 held=0 cancelled=[1-9]' "$work/out" ||
      fail "the held write was not cancelled"
    expect send_after 1
    expect_range send_after_ms 0 1000
    # Reconnected: a second mode report; the modem's decoder saw the first
    # frame and the one after, nothing of the stalled one.
    grep -q '^modem: state .* out_stalled=0 held=0' "$work/out" || fail "no second modem state"
    expect_lines "$work/out" '^modem: (txdelay|frame|badcheck)' \
      "modem: txdelay 25" "modem: frame 616263" "modem: frame 616263"
    expect debug.location "send: data report write"
    expect_released
    echo "measured: op_send ended ${got[send_stalled_ms]} ms after the modem stopped taking reports;" \
      "Debug $(printf 0x%08X "${got[reg.Debug]}")"
    ;;
  exit)
    run_host "$work/out" exit
    expect receive_at_exit null
    expect_range receive_null_after_exit_ms 0 100
    expect_range exit_ms 0 1000
    expect receive_thread_ended 1
    expect receive_after_exit null
    expect_range receive_after_exit_ms 0 100
    # The reader thread ended on the stop, not on a failed read.
    expect reg.Debug 0
    expect_released
    ;;
  tworx)
    run_host "$work/out" tworx 400
    expect init 1
    expect sent 400
    expect answered 400
    expect receive_thread_ended 1
    expect second_receive_thread_ended 1
    expect reg.Debug 0
    expect_released
    ;;
  *)
    echo "unknown check $check"
    exit 1
    ;;
esac

checks_end "Nubix under Wine with the virtual modem: $check" "$work/out"
