#!/bin/bash
# check_serve_native.sh BIN_DIR CHECK [no-rss]
# flexhost-vorno and flexhost-nubix serve on the simulated machine, whose
# remote station answers every AX.25 frame, to KISS-over-TCP clients
# (kiss_tcp_client.py) on 127.0.0.1.
#   exchange  per driver: two clients both receive the answer to each of 20
#             frames; Ctrl-C ends it with op_exit and the settings saved
#   refuse    a port in use: a one-line message and exit status 4;
#             --max-clients 1: the second client finds its connection closed
#   soak      200 clients come and go (at once, mid-frame, after garbage,
#             after another port's frame) while 200 frames go and come back
#             to one that stays: none lost, and as many open descriptors and
#             no more memory after as before (no-rss: not the memory, for
#             the sanitizer builds, whose shadow memory grows by itself; ASan
#             checks for leaks at the exit instead)
set -uo pipefail

bin=$(realpath "$1")
check=$2
rss_check=${3:-rss}
here=$(cd "$(dirname "$0")" && pwd)
client=$here/kiss_tcp_client.py

# shellcheck source=../../scripts/lib/checks.sh
source "$here/../../scripts/lib/checks.sh"
# shellcheck source=serve_soak.sh
source "$here/serve_soak.sh"
check_context=$check
work=$(mktemp -d)
serve_pid=
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null; rm -rf "$work"' EXIT

# serve_start DRIVER ARGS...: in the background on a port the system picks.
serve_start() {
  local driver=$1
  shift
  (cd "$work" && exec "$bin/flexhost-$driver" serve --listen 127.0.0.1:0 --plain --fresh \
    --report "$work/serve.txt" "$@" >"$work/serve.out" 2>&1) &
  serve_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.* clients at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/serve.out" 2>/dev/null)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "flexhost-$driver serve did not start listening"
  cat "$work/serve.out"
  exit 1
}

serve_stop() {
  local rc=0
  kill -INT "$serve_pid"
  wait "$serve_pid" || rc=$?
  serve_pid=
  [ "$rc" -eq 0 ] || fail "serve exited with $rc after Ctrl-C"
  load "$work/serve.txt"
  expect exit 0
  expect_at_most stop_ms 100
}

run_client() {
  local name=$1
  shift
  python3 "$client" "$@" --port "$port" >"$work/$name.txt" 2>&1
  load "$work/$name.txt"
  [ "$(g ok)" = 1 ] || fail "$name: $(tr '\n' ' ' <"$work/$name.txt")"
}

# The process's open descriptors and resident memory (KiB).
serve_proc() { pgrep -P "$serve_pid" -x "flexhost-vorno" || echo "$serve_pid"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$(serve_proc)/status"; }
fd_count() { find "/proc/$(serve_proc)/fd" -mindepth 1 | wc -l; }

case $check in
  exchange)
    for driver in vorno nubix; do
      check_context="exchange $driver"
      serve_start "$driver" --set Port=1
      run_client "$driver" exchange --frames 20 --clients 2 --expect answer --txdelay 20
      serve_stop
      expect to_radio 20
      expect to_clients 20
      expect txdelay_commands 1
      expect station.answered 20
      expect station.last_txdelay "$([ $driver = vorno ] && echo 240 || echo 20)"
      # op_exit saved the TX delay the client set.
      expect "setting.$([ $driver = vorno ] && echo TxDelay || echo TxD9600)" 20
      grep -q '^serve: ' "$work/serve.out" || fail "no summary at exit"
    done
    ;;
  refuse)
    serve_start vorno --set Port=1 --max-clients 1
    rc=0
    (cd "$work" && "$bin/flexhost-vorno" serve --listen "127.0.0.1:$port" --fresh --key second.key \
      >"$work/second.out" 2>"$work/second.err") || rc=$?
    [ "$rc" = 4 ] || fail "a second serve on the port exited with $rc, expected 4"
    want="flexhost-vorno: 127.0.0.1:$port: the port is already in use"
    [ "$(cat "$work/second.err")" = "$want" ] ||
      fail "the second serve said: $(cat "$work/second.err")"
    python3 - "$port" >"$work/refused.txt" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
first = socket.create_connection(("127.0.0.1", port), timeout=5)
time.sleep(0.3)
second = socket.create_connection(("127.0.0.1", port), timeout=5)
second.settimeout(3)
try:
    print("second_closed=%d" % (second.recv(1) == b""))
except OSError:
    print("second_closed=1")
first.settimeout(0.3)
try:
    print("first_closed=%d" % (first.recv(1) == b""))
except socket.timeout:
    print("first_closed=0")
PY
    load "$work/refused.txt"
    expect second_closed 1
    expect first_closed 0
    serve_stop
    expect refused 1
    expect accepted 1
    ;;
  soak)
    serve_start vorno --set Port=1
    # Warm up: the first clients and frames settle the allocator and buffers.
    run_client warm exchange --frames 20 --clients 2 --expect answer
    fds_before=$(fd_count)
    rss_before=$(rss)
    run_client soak soak --frames 200 --cycles 200 --expect answer
    expect cycles 200
    sleep 0.3
    fds_after=$(fd_count)
    rss_after=$(rss)
    serve_stop
    soak_verdict soak "$([ "$rss_check" = no-rss ] && echo none || echo 256)"
    ;;
  *)
    echo "unknown check $check"
    exit 2
    ;;
esac

checks_end "flexhost serve on the simulated machine: $check" "$work"/*
