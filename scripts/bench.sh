#!/bin/bash
# bench.sh [options]: receive figures of the real Vorno.dll and Nubix.dll
# under Wine, each beside a floor measured in the same run, and the codec's
# speed. A benchmark, not a test: it prints a table and exits 0 unless a run
# could not be made. The figures are for whichever DLLs are built.
#
#   --seconds N      each stream at the line rate (default 15)
#   --unpaced N      each unpaced stream (default 10)
#   --frames N       frames for each latency figure (default 500)
#   --every MS       one latency frame every MS (default 50: 20 frames a second)
#   --idle N         each idle window (default 60)
#   --exits N        op_exit timings of each kind (default 3)
#   --serve N        the stream through flexhost.exe serve (default 60)
#   --busy           one busy loop on each core for the whole run
#   --no-nubix       leave Nubix.dll out
#   --no-build       take the builds as they are
#   --keep DIR       keep every run's output in DIR
#
# The serial floor is tests/wine_serial/serial_floor.exe: one overlapped
# ReadFile of all waiting bytes a 10 ms poll, on the same port and modem. The
# modem (tools/vmodem) paces its writes to 76,800 bit/s (7,680 bytes/s) and
# drops a frame that would overflow a 4,096-byte input queue: it counts the
# bytes the pseudo-terminal holds (FIONREAD on its own slave descriptor) and
# what it wrote in the last 3 ms, which the terminal may not count yet.
set -uo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"
# shellcheck source=lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=lib/ports.sh
source "$FLEX_ROOT/scripts/lib/ports.sh"
# shellcheck source=lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"

seconds=15 unpaced=10 frames=500 every=50 idle=60 exits=3 serve=60 busy=0 nubix=1 build=1 keep=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift ;;
    --unpaced) unpaced=$2; shift ;;
    --frames) frames=$2; shift ;;
    --every) every=$2; shift ;;
    --idle) idle=$2; shift ;;
    --exits) exits=$2; shift ;;
    --serve) serve=$2; shift ;;
    --busy) busy=1 ;;
    --no-nubix) nubix=0 ;;
    --no-build) build=0 ;;
    --keep) keep=$2; shift ;;
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (--help lists them)"; exit 2 ;;
  esac
  shift
done

w32=$FLEX_BUILD_ROOT/win32
native=$FLEX_BUILD_ROOT/native
if [ "$build" = 1 ]; then
  flex_say "build"
  targets=(Vorno serial_wine_host serial_floor serial_vmodem flexhost)
  [ "$nubix" = 1 ] && targets+=(Nubix nubix_vhid_host nubix_floor vhid_programs)
  flex_build win32 "${targets[@]}" >"$FLEX_BUILD_ROOT/bench-build.log" 2>&1 &&
    flex_build native bench_kiss >>"$FLEX_BUILD_ROOT/bench-build.log" 2>&1 ||
    { tail -n 40 "$FLEX_BUILD_ROOT/bench-build.log"; echo "bench: the build failed"; exit 1; }
fi
# built FILE: where the win32 build put a file.
built() { find "$w32" -name "$1" -type f -not -path '*/CMakeFiles/*' -print -quit; }
vorno=$(built Vorno.dll)
host=$(built serial_wine_host.exe)
floor=$(built serial_floor.exe)
flexhost=$(built flexhost.exe)
vmodem=$(dirname "$host")/vmodem
for f in "$vorno" "$host" "$floor" "$vmodem" "$flexhost"; do
  [ -f "$f" ] || { echo "bench: ${f:-a program} is missing (build the win32 preset)"; exit 1; }
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(realpath "$keep")
else
  work=$(mktemp -d)
fi
declare -a busy_pids=()
cleanup() {
  ports_stop_modems
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -z "$keep" ] && rm -rf "$work"
}
trap cleanup EXIT

wine_env_start || { echo "bench: no Wine environment"; exit 1; }
ports_lock
FLEX_WINESERVER_PID=$(wine_server_pid)
export FLEX_WINESERVER_PID
[ -n "$FLEX_WINESERVER_PID" ] || echo "bench: the wineserver was not found; its CPU reads 0"

if [ "$busy" = 1 ]; then
  for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' 8>&- &
    busy_pids+=($!)
  done
fi

# run NAME MODEM_ARGS... -- PROGRAM ARGS...: one run with a fresh modem on
# COM1; the program's report in $work/NAME.txt, the modem's in NAME.modem.
run() {
  local name=$1 rc=0
  shift
  local margs=()
  while [ "$1" != -- ]; do margs+=("$1"); shift; done
  shift
  ports_modem "$vmodem" 1 "$work/$name.modem" "${margs[@]}" || return 1
  FLEX_BENCH_TOKEN=$$-$name wine_run 600 "$work/$name.txt" "$@" 8>&- || rc=$?
  cut -d' ' -f1-3 /proc/loadavg >"$work/$name.load"
  sleep 0.2
  ports_stop_modems
  if [ "$rc" -ne 0 ] || grep -q '^error=' "$work/$name.txt"; then
    echo "bench: run $name failed ($rc):"
    cat "$work/$name.txt" "$work/$name.txt.err" | tail -n 20
    return 1
  fi
}

failed=0
vorno_w=$(wine_path "$vorno")
# The driver's runs and the floor's, one after the other.
serial_stream() {
  local name=$1 rate=$2 secs=$3 length=$4
  shift 4
  flex_say "serial $name: Vorno.dll, then the floor"
  run "$name-driver" --stream-on-frame "$rate" "$secs" "$length" --queue 4096 "$@" -- \
    "$host" "$vorno_w" stream "bench-Vorno-$name" "$secs" "$length" ${stamp:+stamp} || failed=1
  run "$name-floor" --stream "$rate" "$secs" "$length" --queue 4096 "$@" -- \
    "$floor" stream "$secs" "$length" ${stamp:+stamp} || failed=1
}

stamp="" serial_stream rate200 7680 "$seconds" 200
stamp="" serial_stream rate20 7680 "$seconds" 20
# Unpaced, the modem waits while the queue is full: the rate reached loses
# nothing by construction, and the count shows it.
stamp="" serial_stream unpaced 0 "$unpaced" 200
latency_secs=$(awk -v n="$frames" -v e="$every" 'BEGIN { print n * e / 1000 + e / 1000 }')
stamp=1 serial_stream latency 7680 "$latency_secs" 200 --every "$every" --stamp

flex_say "serial idle: Vorno.dll, then the floor"
run idle-driver -- "$host" "$vorno_w" idle bench-Vorno-idle "$idle" || failed=1
run idle-floor -- "$floor" idle "$idle" || failed=1

flex_say "serial op_exit: while receiving, during the port open, the floor's stop"
for i in $(seq "$exits"); do
  run "exitrx$i-driver" --stream-on-frame 7680 5 200 --queue 4096 -- \
    "$host" "$vorno_w" exit-rx bench-Vorno-exit 2000 || failed=1
  run "exitopen$i-driver" -- "$host" "$vorno_w" exit-open bench-Vorno-exit $((150 + 250 * i)) ||
    failed=1
  run "exit$i-floor" --stream 7680 5 200 --queue 4096 -- "$floor" exit 2000 || failed=1
done

# The same 200-byte stream at 76,800 bit/s through flexhost.exe serve to a
# KISS-over-TCP client on 127.0.0.1: the modem stamps each frame's last byte,
# flexhost each op_receive return (--stamps), the client each arrival, all on
# the one realtime clock. flexhost's CPU and its wineserver's are read from
# /proc over the client's window; the direct figure beside it is the rate200
# run's.
cpu_ms() { awk '{ print ($14 + $15) * 1000 / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat" 2>/dev/null || echo 0; }
serve_run() {
  local rc=0 pid wpid port="" c0 s0 c1 s1
  flex_say "serve: Vorno.dll through flexhost.exe serve to a client, ${serve} s"
  ports_modem "$vmodem" 1 "$work/serve.modem" --stream-on-frame 7680 "$serve" 200 --queue 4096 \
    --stamp || return 1
  timeout -k 5 $((serve + 120)) wine "$flexhost" "$vorno_w" serve --listen 127.0.0.1:0 --plain \
    --fresh --key 'Software\flexhost\bench-serve' --set Port=1 \
    --stamps "$(wine_path "$work")\\serve.stamps" --report "$(wine_path "$work")\\serve.txt" \
    </dev/null >"$work/serve.out" 2>"$work/serve.err" 8>&- &
  pid=$!
  for _ in $(seq 300); do
    port=$(sed -n 's/.* clients at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/serve.out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "bench: flexhost.exe serve did not listen"; kill "$pid"; return 1; }
  wpid=$(pgrep -P "$pid" | head -n 1)
  c0=$(cpu_ms "$wpid") s0=$(cpu_ms "$FLEX_WINESERVER_PID")
  python3 "$FLEX_ROOT/tests/tools/kiss_tcp_client.py" receive --port "$port" --trigger \
    --seconds $((serve + 4)) --stamps "$work/serve.client" >"$work/serve.client.txt" 2>&1 8>&- || rc=1
  c1=$(cpu_ms "$wpid") s1=$(cpu_ms "$FLEX_WINESERVER_PID")
  cut -d' ' -f1-3 /proc/loadavg >"$work/serve.load"
  kill -INT "$pid"
  wait "$pid" || rc=1
  ports_stop_modems
  printf 'cpu_ms=%s\nserver_ms=%s\n' "$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" \
    "$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')" >"$work/serve.cpu"
  [ "$rc" = 0 ] || { echo "bench: the serve run failed"; tail -n 20 "$work/serve.out" "$work/serve.err"; }
  return $rc
}
serve_run || failed=1

# Nubix.dll against the virtual HID modem, in a Wine prefix of its own with
# the device installed (as tests/wine_vhid). The floor keeps one overlapped
# ReadFile of an input report waiting; the modem's controller is run beside it.
nubix_runs() {
  local nubix_dll nhost nfloor rc=0
  nubix_dll=$(built Nubix.dll)
  nhost=$(built nubix_vhid_host.exe)
  nfloor=$(built nubix_floor.exe)
  for f in "$nubix_dll" "$nhost" "$nfloor"; do
    [ -f "$f" ] || { echo "bench: ${f:-a Nubix program} is missing"; return 1; }
  done
  export VHID_TEMPLATE=$FLEX_BUILD_ROOT/vhid-template
  # shellcheck source=../tools/vhid/vhid_env.sh
  source "$FLEX_ROOT/tools/vhid/vhid_env.sh"
  vhid_env_init "$FLEX_BUILD_ROOT/vhid-bench"
  VHID_BIN=$(dirname "$(built vmodem.exe)")
  vhid_ready || { echo "bench: no prefix with the virtual HID modem"; return 1; }
  FLEX_WINESERVER_PID=$(wine_server_pid)
  local dll_w modem_w
  dll_w=$(winepath -w "$nubix_dll")
  modem_w=$(winepath -w "$VHID_BIN/vmodem.exe")
  nubix_host() {
    local name=$1
    shift
    FLEX_BENCH_TOKEN=$$-$name vhid_wine 600 "$nhost" "$dll_w" "$modem_w" "$@" </dev/null >"$work/$name.txt" \
      2>"$work/$name.txt.err" 8>&- && ! grep -q '^error=' "$work/$name.txt" ||
      { echo "bench: run $name failed:"; tail -n 20 "$work/$name.txt"; return 1; }
  }
  nubix_floor() {
    local name=$1
    shift
    vhid_wine 30 vmodem.exe reset flow paced >/dev/null 2>&1 8>&-
    FLEX_BENCH_TOKEN=$$-$name vhid_wine 600 "$nfloor" "$@" </dev/null >"$work/$name.txt" 2>"$work/$name.txt.err" 8>&- &
    local pid=$!
    if [ "$1" = latency ]; then
      vhid_wine 600 vmodem.exe wait-reader 10000 stream "$frames" "$every" 200 </dev/null \
        >"$work/$name.modem" 2>&1 8>&- || echo "bench: the modem's stream for $name failed"
    fi
    wait "$pid" && ! grep -q '^error=' "$work/$name.txt" ||
      { echo "bench: run $name failed:"; tail -n 20 "$work/$name.txt"; return 1; }
  }
  flex_say "Nubix latency: Nubix.dll, then the floor"
  nubix_host nubix-latency-driver latency "$frames" "$every" 200 || rc=1
  # Longer than the stream, so that a backlog can drain as the driver's does
  # before its op_exit.
  nubix_floor nubix-latency-floor latency "$(awk -v s="$latency_secs" 'BEGIN { print s + 3 }')" \
    200 || rc=1
  flex_say "Nubix idle: Nubix.dll, then the floor"
  nubix_host nubix-idle-driver idle "$idle" || rc=1
  nubix_floor nubix-idle-floor idle "$idle" || rc=1
  vhid_server_stop
  return $rc
}
# Nothing started there may keep the serial ports' lock (descriptor 8).
[ "$nubix" = 1 ] && { nubix_runs 8>&- || failed=1; }

flex_say "codec"
codec=$work/codec.csv
if [ -x "$native/bench/bench_kiss" ]; then
  "$native/bench/bench_kiss" --benchmark_format=csv --benchmark_min_time=0.5 >"$codec" \
    2>"$codec.err" || failed=1
  echo "load $(cut -d' ' -f1-3 /proc/loadavg)" >"$codec.load"
else
  echo "bench: $native/bench/bench_kiss is missing"
  failed=1
fi

# ---- the table ------------------------------------------------------------------

# Figures from a report: got[] after load.
r() { load "$work/$1.txt"; g "$2"; }
modem_field() { grep -o "$2=[0-9.]*" "$work/$1.modem" 2>/dev/null | tail -n 1 | cut -d= -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "?") printf "%.2f", a / b; else print "-" }'; }

# The machine's other load in a run's window: load average, and the CPU of all
# other processes as a share of one core.
others() {
  load "$work/$1.txt"
  awk -v o="$(g "$2.others_ms")" -v w="$(g "$2.wall_ms")" -v l="$(g "$2.loadavg")" \
    'BEGIN { if (w > 0) printf "load %s, others %.0f%% of a core", l, 100 * o / w; else print "?" }'
}

# µs of CPU per received byte: the process, its wineserver, both.
per_byte() {
  load "$work/$1.txt"
  awk -v c="$(g rx.cpu_ms)" -v s="$(g rx.server_ms)" -v b="$(modem_field "$1" bytes)" 'BEGIN {
    if (b > 0) printf "%.2f %.2f %.2f", c * 1000 / b, s * 1000 / b, (c + s) * 1000 / b
    else print "? ? ?" }'
}

loss_cell() {
  local sent intact
  sent=$(modem_field "$1" sent)
  intact=$(r "$1" rx.intact)
  awk -v s="${sent:-0}" -v i="$intact" -v d="$(modem_field "$1" dropped)" 'BEGIN {
    if (i == "?") { print "?"; exit }
    printf "%d / %d / %d (%.2f %%; %d dropped at the queue)", s, i, s - i, (s > 0) ? 100 * (s - i) / s : 0, d }'
}

# min median p99 max in ms, from the modem's stamps (in the first file, or
# passed on as "modem: stamp" lines) and the arrivals (in the second).
latency() {
  awk 'FNR == NR { if ($1 == "modem:") $0 = substr($0, 8); if ($1 == "stamp") sent[$2] = $3; next }
       $1 == "arrival" && ($2 in sent) { d[++n] = ($3 - sent[$2]) / 1000 }
       END {
         if (n == 0) { print "? ? ? ? 0"; exit }
         for (i = 2; i <= n; i++) { v = d[i]; for (j = i - 1; j >= 1 && d[j] > v; j--) d[j + 1] = d[j]; d[j + 1] = v }
         p = int(n * 0.99 + 0.999); if (p < 1) p = 1
         printf "%.1f %.1f %.1f %.1f %d", d[1], d[int((n + 1) / 2)], d[p], d[n], n }' \
    "${2:-$work/$1.modem}" "$work/$1.txt"
}

row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }

table=$work/table.md
{
  echo "Vorno.dll $(stat -c %y "$vorno" | cut -d. -f1), commit $(git -C "$FLEX_ROOT" rev-parse --short HEAD)$(git -C "$FLEX_ROOT" diff --quiet HEAD -- serial frame platform || echo ' (modified)'); $(nproc) cores;" \
    "$([ "$busy" = 1 ] && echo "one busy loop on each core" || echo "no busy loops")"
  echo
  row "figure" "driver" "floor" "driver / floor" "machine's other load (driver run; floor run)"
  row "---" "---" "---" "---" "---"
  for s in rate200:200 rate20:20; do
    name=${s%%:*} len=${s#*:}
    row "Vorno, ${len}-byte frames at 76,800 bit/s for ${seconds} s: sent / intact / lost" \
      "$(loss_cell "$name-driver")" "$(loss_cell "$name-floor")" "" \
      "$(others "$name-driver" rx); $(others "$name-floor" rx)"
    read -r dc ds dt <<<"$(per_byte "$name-driver")"
    read -r fc fs ft <<<"$(per_byte "$name-floor")"
    row "Vorno, ${len}-byte frames: CPU µs per received byte, process + wineserver" \
      "$dc + $ds = $dt" "$fc + $fs = $ft" "$(ratio "$dt" "$ft")" ""
    row "Vorno, ${len}-byte frames: \"RxBuffer\" (input queue peak)" "$(r "$name-driver" reg.RxBuffer)" \
      "" "" ""
  done
  rate_of() {
    load "$work/$1.txt"
    awk -v b="$(modem_field "$1" bytes)" -v s="$(modem_field "$1" seconds)" \
      'BEGIN { if (s > 0) printf "%.0f", b / s; else print "?" }'
  }
  dr=$(rate_of unpaced-driver) fr=$(rate_of unpaced-floor)
  # Unpaced, nothing is dropped: "lost" is what was still queued when the
  # window closed.
  row "Vorno, unpaced 200-byte frames, ${unpaced} s: bytes/s reached (sent / intact / still queued at the end)" \
    "$dr ($(loss_cell unpaced-driver))" "$fr ($(loss_cell unpaced-floor))" "$(ratio "$dr" "$fr")" \
    "$(others unpaced-driver rx); $(others unpaced-floor rx)"
  read -r dmin dmed dp99 dmax dn <<<"$(latency latency-driver)"
  read -r fmin fmed fp99 fmax fn <<<"$(latency latency-floor)"
  row "Vorno, latency of 200-byte frames, one each ${every} ms (last byte written → returned), ms: min / median / p99 / max" \
    "$dmin / $dmed / $dp99 / $dmax ($dn frames)" "$fmin / $fmed / $fp99 / $fmax ($fn frames)" \
    "median $(ratio "$dmed" "$fmed"), p99 $(ratio "$dp99" "$fp99")" \
    "$(others latency-driver rx); $(others latency-floor rx)"
  idle_cell() {
    load "$work/$1.txt"
    awk -v c="$(g idle.cpu_ms)" -v s="$(g idle.server_ms)" -v w="$(g idle.wall_ms)" \
      'BEGIN { if (w > 0) printf "%.2f", (c + s) * 1000 / w; else print "?" }'
  }
  di=$(idle_cell idle-driver) fi_=$(idle_cell idle-floor)
  row "Vorno, idle with op_receive polling, ${idle} s: CPU ms per s, process + wineserver" \
    "$di" "$fi_" "$(ratio "$di" "$fi_")" "$(others idle-driver idle); $(others idle-floor idle)"
  exits_of() {
    local i v all="" max=0
    for i in $(seq "$exits"); do
      v=$(r "$1$i-$2" exit_ms)
      all+="${all:+, }$v"
      max=$(awk -v a="$max" -v b="$v" 'BEGIN { print ((b + 0 > a + 0) ? b : a) }')
    done
    echo "$max $all"
  }
  read -r fxmax fxall <<<"$(exits_of exit floor)"
  read -r rxmax rxall <<<"$(exits_of exitrx driver)"
  read -r opmax opall <<<"$(exits_of exitopen driver)"
  row "Vorno, op_exit 2 s into a 200-byte stream, ms: max (each run)" "$rxmax ($rxall)" \
    "$fxmax ($fxall): stop event, join, close" "$(ratio "$rxmax" "$fxmax")" \
    "load $(cat "$work/exitrx1-driver.load"); $(cat "$work/exit1-floor.load")"
  row "Vorno, op_exit $(seq -s ' / ' 0.4 0.25 $(awk -v n="$exits" 'BEGIN { print 0.15 + 0.25 * n }')) s into the port open's line reset, ms: max (each run)" \
    "$opmax ($opall)" "$fxmax" "$(ratio "$opmax" "$fxmax")" "load $(cat "$work/exitopen1-driver.load")"
  # serve: the k-th frame op_receive returned is the k-th the client got, as
  # long as the bridge lost none (checked: its count against the client's).
  serve_latency() {
    awk 'FILENAME ~ /modem$/ { if ($1 == "stamp") sent[$2] = $3; next }
         FILENAME ~ /stamps$/ { rx[$1 + 1] = $2; next }
         { k++; if (($1 in sent) && (k in rx)) { n++; drv[n] = (rx[k] - sent[$1]) / 1000; brg[n] = ($2 - rx[k]) / 1000 } }
         function sort(a, m,   i, j, v) { for (i = 2; i <= m; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v } }
         END {
           if (n == 0) { print "? ? ? ? 0"; exit }
           sort(drv, n); sort(brg, n)
           p = int(n * 0.99 + 0.999); if (p < 1) p = 1
           printf "%.2f %.2f %.1f %.1f %d", brg[int((n + 1) / 2)], brg[p], drv[int((n + 1) / 2)], drv[p], n }' \
      "$work/serve.modem" "$work/serve.stamps" "$work/serve.client"
  }
  load "$work/serve.client.txt"
  sv_intact=$(g intact) sv_recv=$(g received)
  sv_sent=$(modem_field serve sent) sv_drop=$(modem_field serve dropped)
  load "$work/serve.txt"
  sv_bridge=$(g to_clients)
  row "serve: Vorno.dll, 200-byte frames at 76,800 bit/s for ${serve} s through flexhost.exe serve to a client: sent / intact at the client / lost" \
    "$(awk -v s="${sv_sent:-0}" -v i="${sv_intact:-0}" -v d="${sv_drop:-0}" -v b="$sv_bridge" -v r="${sv_recv:-0}" 'BEGIN {
      printf "%d / %d / %d (%d dropped at the queue; op_receive returned %s, the client got %d)", s, i, s - i, d, b, r }')" \
    "" "" "load $(cat "$work/serve.load" 2>/dev/null)"
  read -r bmed bp99 dmed dp99 sn <<<"$(serve_latency)"
  row "serve: latency the bridge adds (op_receive returned → client received), ms: median / p99; floor: the driver's own (last byte written → op_receive returned), same run" \
    "$bmed / $bp99 ($sn frames)" "$dmed / $dp99" "median $(ratio "$bmed" "$dmed"), p99 $(ratio "$bp99" "$dp99")" ""
  load "$work/serve.cpu"
  read -r dc ds dt <<<"$(per_byte rate200-driver)"
  sv_cpu=$(awk -v c="$(g cpu_ms)" -v s="$(g server_ms)" -v b="$(modem_field serve bytes)" 'BEGIN {
    if (b > 0) printf "%.2f %.2f %.2f", c * 1000 / b, s * 1000 / b, (c + s) * 1000 / b; else print "? ? ?" }')
  read -r sc ss st <<<"$sv_cpu"
  row "serve: CPU µs per received byte, flexhost.exe + wineserver; beside: the driver alone in its host stand-in (rate200 run)" \
    "$sc + $ss = $st" "$dc + $ds = $dt" "$(ratio "$st" "$dt")" ""
  if [ "$nubix" = 1 ]; then
    read -r dmin dmed dp99 dmax dn <<<"$(latency nubix-latency-driver "$work/nubix-latency-driver.txt")"
    read -r fmin fmed fp99 fmax fn <<<"$(latency nubix-latency-floor)"
    row "Nubix, latency of 200-byte frames, one each ${every} ms (last report pushed → returned), ms: min / median / p99 / max" \
      "$dmin / $dmed / $dp99 / $dmax ($dn of $frames)" "$fmin / $fmed / $fp99 / $fmax ($fn of $frames)" \
      "median $(ratio "$dmed" "$fmed"), p99 $(ratio "$dp99" "$fp99")" \
      "$(others nubix-latency-driver rx); $(others nubix-latency-floor rx)"
    di=$(idle_cell nubix-idle-driver) fi_=$(idle_cell nubix-idle-floor)
    row "Nubix, idle with op_receive waiting for the reader, ${idle} s: CPU ms per s, process + wineserver" \
      "$di" "$fi_" "$(ratio "$di" "$fi_")" \
      "$(others nubix-idle-driver idle); $(others nubix-idle-floor idle)"
  fi
  # Google Benchmark's CSV: the column is found by its heading.
  codec_bps() {
    awk -F, -v n="\"$1\"" 'NR == 1 || /^name,/ { for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") c = i; next }
      c && $1 == n { printf "%.0f", $c / 1e6 }' "$codec" 2>/dev/null
  }
  for v in 0:SMACK 1:RMNC; do
    d=$(codec_bps "decode_stream/256/${v%%:*}")
    f=$(codec_bps "byte_loop/256/${v%%:*}")
    row "KISS decoder, ${v#*:}, 256-byte frames: MB/s decoded (floor: one pass over the same bytes)" \
      "${d:-?}" "${f:-?}" "$(ratio "$f" "$d") (time per byte)" "$(cat "$codec.load" 2>/dev/null)"
  done
} >"$table"

flex_say "table"
cat "$table"
[ "$failed" = 0 ] || { echo "bench: some runs could not be made (see above)"; exit 1; }
exit 0
