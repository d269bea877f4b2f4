#!/bin/bash
# check_serve_wine.sh FLEXHOST CHECK ARGS...
# flexhost.exe serve under Wine with a real driver DLL, and KISS-over-TCP
# clients on the Linux side (kiss_tcp_client.py) on 127.0.0.1.
#   vorno VMODEM DLL         Vorno.dll, COM1 on a pseudo-terminal whose
#                            virtual modem echoes every frame
#   nubix DLL VHID_BIN       Nubix.dll, the virtual Nubix modem in its own
#                            prefix echoing every frame
#   soak VMODEM DLL          Vorno.dll as above: 200 clients come and go (at
#                            once, mid-frame, after garbage, after another
#                            port's frame) while 200 frames go and come back to
#                            one that stays; none lost, and the Wine process
#                            has as many descriptors (its sockets' and
#                            handles' Linux ends) and no more memory after as
#                            before
# Each: two clients both receive every one of 20 frames that the first sends,
# unchanged, through the radio and back; a TXDELAY command from a client is the
# TXDELAY the modem sees before the next frame; Ctrl-C stops flexhost.exe with
# op_exit (the TX delay saved in the key) and the summary. With Vorno also: a
# second serve on the port in use ends with one line and exit status 4.
set -uo pipefail

flexhost=$1
check=$2
here=$(cd "$(dirname "$0")" && pwd)
client=$here/kiss_tcp_client.py

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
# shellcheck source=serve_soak.sh
source "$here/serve_soak.sh"
check_context=$check
work=$(mktemp -d)
serve_pid=

cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  [ "$check" != nubix ] && ports_stop_modems
  [ -n "${SERVE_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# serve_start DLL ARGS...: flexhost.exe serve in the background on a port the
# system picks; sets serve_pid and port.
serve_start() {
  local dll=$1
  shift
  timeout -k 5 120 wine "$flexhost" "$(winepath -w "$dll")" serve --listen 127.0.0.1:0 --plain \
    --fresh --report "$(winepath -w "$work")\\serve.txt" "$@" </dev/null >"$work/serve.out" \
    2>"$work/serve.err" 8>&- &
  serve_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/.* clients at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/serve.out" 2>/dev/null)
    [ -n "$port" ] && return 0
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "flexhost.exe serve did not start listening"
  cat "$work/serve.out" "$work/serve.err"
  exit 1
}

# Ctrl-C, as an operator stops it; the process is gone within seconds.
serve_stop() {
  local rc=0 t0
  t0=$(date +%s%N)
  kill -INT "$serve_pid"
  wait "$serve_pid" || rc=$?
  serve_pid=
  echo "process_stop_ms=$((($(date +%s%N) - t0) / 1000000))" >>"$work/times.txt"
  [ "$rc" -eq 0 ] || fail "flexhost.exe serve exited with $rc after Ctrl-C"
  load "$work/serve.txt"
  expect exit 0
  # The sender's stop and op_exit, after the loop saw the Ctrl-C.
  expect_at_most stop_ms 100
  grep -q '^serve: ' "$work/serve.out" || fail "no summary at exit"
}

exchange() {
  local name=$1
  shift
  python3 "$client" exchange --port "$port" "$@" >"$work/$name.txt" 2>&1
  load "$work/$name.txt"
  [ "$(g ok)" = 1 ] || { fail "$name: $(tr '\n' ' ' <"$work/$name.txt")"; }
}

# Two clients get all of 20 frames; then a TXDELAY command of 15 and one
# frame more; then Ctrl-C.
exchange_and_stop() {
  exchange both --frames 20 --clients 2 --expect echo
  exchange txdelay --frames 1 --clients 1 --expect echo --txdelay 15
  serve_stop
  expect to_radio 21
  expect to_clients 21
  expect txdelay_commands 1
}

# modem_saw LOG WIDTH TXDELAY_LINE FRAME_LINE FRAME_PREFIX: the modem's last two
# decoded lines (cut to WIDTH) are the TX delay and the frame after the
# command, and 21 of its lines start with FRAME_PREFIX.
modem_saw() {
  local log=$1 width=$2 seen want n
  seen=$(grep -E '^(txdelay|frame)' "$log" | tail -n 2 | cut -c1-"$width")
  want=$(printf '%s\n' "$3" "$4")
  [ "$seen" = "$want" ] || fail "the modem saw last:"$'\n'"$seen"$'\n'"expected:"$'\n'"$want"
  n=$(grep -c "^$5" "$log")
  [ "$n" -eq 21 ] || fail "the modem decoded $n frames ('$5'), expected 21"
}

# The Wine process of flexhost.exe (timeout's child), its descriptors and
# resident memory in KiB.
wine_proc() { pgrep -P "$serve_pid" | head -n 1; }
fd_count() { find "/proc/$(wine_proc)/fd" -mindepth 1 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$(wine_proc)/status"; }

if [ "$check" != nubix ]; then
  vmodem=$3
  dll=$4
  # shellcheck source=../../scripts/lib/wine.sh
  source "$FLEX_ROOT/scripts/lib/wine.sh"
  # shellcheck source=../../scripts/lib/ports.sh
  source "$FLEX_ROOT/scripts/lib/ports.sh"
  wine_env_start || exit 1
  ports_lock
  ports_modem "$vmodem" 1 "$work/modem.log" --answer echo || exit 1
fi

case $check in
  soak)
    serve_start "$dll" --key 'Software\flexhost-test\serve-soak' --set Port=1
    exchange warm --frames 20 --clients 2 --expect echo
    fds_before=$(fd_count)
    rss_before=$(rss)
    python3 "$client" soak --port "$port" --frames 200 --cycles 200 --expect echo \
      >"$work/soak.txt" 2>&1
    load "$work/soak.txt"
    [ "$(g ok)" = 1 ] || fail "soak: $(tr '\n' ' ' <"$work/soak.txt")"
    expect cycles 200
    sleep 0.5
    fds_after=$(fd_count)
    rss_after=$(rss)
    serve_stop
    soak_verdict "soak under Wine" 512
    expect to_clients 220
    ;;
  vorno)
    serve_start "$dll" --key 'Software\flexhost-test\serve' --set Port=1
    # A second one on the same port: one line and exit status 4, before it
    # touches the driver.
    rc=0
    timeout -k 5 60 wine "$flexhost" "$(winepath -w "$dll")" serve --listen "127.0.0.1:$port" \
      --key 'Software\flexhost-test\serve-second' </dev/null >"$work/second.out" \
      2>"$work/second.err" 8>&- || rc=$?
    [ "$rc" = 4 ] || fail "a second serve on the port exited with $rc, expected 4"
    [ "$(tr -d '\r' <"$work/second.err")" = "flexhost: 127.0.0.1:$port: the port is already in use" ] ||
      fail "the second serve said: $(cat "$work/second.err")"
    exchange_and_stop
    expect setting.TxDelay 15
    # Vorno tells the modem a TX delay of 15 as 15 x 12, before the frame
    # that follows the command, and the modem decoded all 21 frames.
    modem_saw "$work/modem.log" 24 "txdelay 180" "frame smack good 64 8A86" "frame smack good"
    ;;
  nubix)
    dll=$3
    vhid_bin=$(realpath "$4")
    export VHID_TEMPLATE=$FLEX_BUILD_ROOT/vhid-template
    # shellcheck source=../../tools/vhid/vhid_env.sh
    source "$FLEX_ROOT/tools/vhid/vhid_env.sh"
    vhid_env_init "$FLEX_BUILD_ROOT/vhid-serve"
    VHID_BIN=$vhid_bin
    vhid_ready || { echo "FAIL: no prefix with the virtual device"; exit 1; }
    vhid_wine 30 vmodem.exe reset >/dev/null 2>&1
    stop_file=$work/echo.stop
    vhid_wine 200 vmodem.exe --stop-file "$(winepath -w "$stop_file")" echo 180 \
      </dev/null >"$work/echo.out" 2>&1 &
    echo_pid=$!
    serve_start "$dll" --key 'Software\flexhost-test\serve'
    exchange_and_stop
    touch "$stop_file"
    wait "$echo_pid"
    vhid_wine 30 vmodem.exe frames 21 2000 >"$work/frames.txt" 2>&1
    # Nubix keeps a TX delay per mode: the one of the mode in use (9600).
    expect setting.TxD9600 15
    modem_saw "$work/frames.txt" 14 "txdelay 15" "frame 8A86909E" "frame "
    vhid_server_stop
    ;;
  *)
    echo "unknown check $check"
    exit 2
    ;;
esac

checks_end "flexhost.exe serve under Wine: $check" "$work"/*
