#!/bin/bash
# The main command: builds the three driver DLLs and the station tool
# flexhost, then runs a short station session with each driver against a
# virtual modem and prints a summary: frames each way, loss, round-trip
# times, the settings each driver wrote and its "Debug" value.
#   Vorno.dll, Kelba.dll  under Wine, COM1 on a pseudo-terminal served by
#                         tools/vmodem, whose station answers every frame
#   Nubix                 natively on the simulated machine (flexhost-nubix),
#                         the modem unplugged and plugged in again halfway
#   Nubix.dll             under Wine with no modem: start, receive, stop
#   Nubix.dll             under Wine with the virtual USB modem of tools/vhid
#                         in a prefix of its own, whose station echoes every
#                         frame, unplugged and plugged in again halfway
#   serve                 flexhost.exe Vorno.dll serve under Wine, COM1 on a
#                         pseudo-terminal whose modem echoes every frame; two
#                         KISS-over-TCP clients on the Linux side (127.0.0.1),
#                         one sending, both receiving every frame
# It ends by making the release bundle (CPack) and printing its path and the
# checksums of the binaries in it.
# FLEX_RUN_FRAMES sets the frames per loop (default 20).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"
# shellcheck source=lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=lib/ports.sh
source "$FLEX_ROOT/scripts/lib/ports.sh"
# shellcheck source=lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"

start=$SECONDS
frames=${FLEX_RUN_FRAMES:-20}
"$FLEX_ROOT/scripts/setup.sh"

win=$FLEX_BUILD_ROOT/win32
native=$FLEX_BUILD_ROOT/native
log=$FLEX_BUILD_ROOT/build-win32.log
flex_say "building the DLLs, flexhost.exe and the virtual modem (log: $log)"
flex_build win32 Vorno Kelba Nubix flexhost flexhost_vmodem nubix_vhid_host vhid_programs \
  >"$log" 2>&1 ||
  { tail -n 60 "$log"; exit 1; }
log=$FLEX_BUILD_ROOT/build-native.log
flex_say "building flexhost-nubix for the simulated machine (log: $log)"
flex_build native flexhost-nubix >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }

flexhost=$win/tools/flexhost/flexhost.exe
vmodem=$win/tests/tools/vmodem
for f in "$flexhost" "$vmodem" "$native/tools/flexhost/flexhost-nubix"; do
  [ -x "$f" ] || { echo "$f was not built"; exit 1; }
done
dll() { find "$win" -name "$1.dll" -not -path '*/CMakeFiles/*' -print -quit; }

work=$(mktemp -d)
trap 'ports_stop_modems; rm -rf "$work"' EXIT
status=0
declare -a rows=() details=()

# The settings of a report as one line, in the order written: "Port=1
# Baudrate=19200 ...", Debug in hex.
settings_line() {
  local k v s=""
  while IFS='=' read -r k v; do
    v=${v%$'\r'}
    case $k in
      setting.Debug) s+=" Debug=$(printf '0x%08X' "$v")" ;;
      setting.*) s+=" ${k#setting.}=$v" ;;
    esac
  done <"$1"
  printf '%s' "${s# }"
}

# A loop's row of the summary, from the report in got[].
loop_row() {
  local name=$1 where=$2 rtt="-"
  [ "$(g received)" != 0 ] && rtt="$(g rtt_min_ms) / $(g rtt_avg_ms) / $(g rtt_max_ms)"
  rows+=("$(printf '%-10s %-34s %5s %5s %5s   %s' "$name" "$where" "$(g sent)" "$(g received)" \
    "$(g lost)" "$rtt")")
  if [ "$(g exit)" != 0 ] || [ "$(g lost)" != 0 ] || [ "$(g sent)" != "$frames" ]; then
    rows+=("           ^ FAILED: see the output above")
    status=1
  fi
}

# A serial driver under Wine: frames out and back through the virtual modem.
serial_session() {
  local name=$1 variant=$2 mode=$3 out=$work/$1
  flex_say "$name.dll under Wine: COM1 on a pseudo-terminal, the virtual modem answers ($variant)"
  ports_modem "$vmodem" 1 "$work/$name-modem.log" --answer station --variant "$variant" || exit 1
  local rc=0
  wine_run 300 "$out" "$flexhost" "$(wine_path "$(dll "$name")")" loop "$frames" \
    --key "Software\\flexhost\\run-$name" --fresh --set Port=1 --set Mode="$mode" \
    --from DL1ABC --to DK0XYZ --report "$(wine_path "$work")\\$name.txt" 8>&- || rc=$?
  ports_stop_modems
  cat "$out"
  [ "$rc" -eq 0 ] || { cat "$out.err"; echo "flexhost exited with $rc"; }
  load "$work/$name.txt"
  got[exit]=$rc
  local decoded answered
  decoded=$(grep -c "^frame $variant good" "$work/$name-modem.log" || true)
  answered=$(grep -c '^sent ' "$work/$name-modem.log" || true)
  loop_row "$name" "Wine, pty + vmodem, KISS $variant"
  details+=("$name: the modem decoded $decoded good frames and answered $answered (the loop's $frames and its first)")
  details+=("$name: settings written to HKCU\\Software\\flexhost\\run-$name: $(settings_line "$work/$name.txt")")
  details+=("$name: Debug $(g debug_text)")
  # Under Wine a pseudo-terminal has no modem lines.
  if [ "$(g debug)" = $((0x20060000 + 50)) ]; then
    details+=("$name:   expected on a pseudo-terminal: it has no modem lines, so the first RTS/DTR call fails")
  fi
}

# Nubix on the simulated machine, with an unplug and replug halfway.
nubix_native_session() {
  flex_say "Nubix on the simulated machine: a virtual modem that answers, unplugged once"
  local out=$work/nubix rc=0
  "$native/tools/flexhost/flexhost-nubix" loop "$frames" --replug-after $((frames / 2)) \
    --key "$work/nubix.key" --fresh --report "$work/nubix.txt" >"$out" 2>&1 || rc=$?
  cat "$out"
  load "$work/nubix.txt"
  got[exit]=$rc
  loop_row Nubix "simulated, unplugged and replugged"
  details+=("Nubix: the station heard $(g station.heard) frames and answered $(g station.answered); mode reports $(g modem.mode_reports), replugs $(g modem.replugs)")
  details+=("Nubix: settings written to the key file: $(settings_line "$work/nubix.txt")")
  details+=("Nubix: Debug $(g debug_text)")
  if [ "$(g debug)" = $((0x25010000 + 1167)) ]; then
    details+=("Nubix:   expected after an unplug: it ended the reader's read; the driver reconnected")
  fi
}

# The real Nubix.dll under Wine, which has no Nubix modem: it starts, finds
# no device, and stops.
nubix_wine_start_stop() {
  flex_say "Nubix.dll under Wine, no modem present: start, receive, stop"
  local out=$work/nubix-wine rc=0
  wine_run 120 "$out" "$flexhost" "$(wine_path "$(dll Nubix)")" monitor --seconds 1 \
    --key "Software\\flexhost\\run-Nubix" --fresh --report "$(wine_path "$work")\\nubix-wine.txt" \
    8>&- || rc=$?
  cat "$out"
  load "$work/nubix-wine.txt"
  local ok=1
  [ "$rc" -eq 0 ] && [ "$(g init)" = 1 ] && [ "$(g receive_nulls)" != 0 ] &&
    [ "$(g exit)" = 0 ] || ok=0
  rows+=("$(printf '%-10s %-34s %s' Nubix.dll "Wine, no modem" \
    "op_init $(g init), op_receive null $(g receive_nulls)x, op_exit done")")
  [ $ok -eq 1 ] || { rows+=("           ^ FAILED: see the output above"); status=1; }
  details+=("Nubix.dll: settings written to HKCU\\Software\\flexhost\\run-Nubix: $(settings_line "$work/nubix-wine.txt")")
  details+=("Nubix.dll: Debug $(g debug_text)")
  if [ "$(g debug)" = $((0x21020000 + 259)) ]; then
    details+=("Nubix.dll:   expected with no modem: Wine lists no HID device with the Nubix identifiers")
  fi
}

# The real Nubix.dll under Wine against the virtual HID modem of tools/vhid:
# half the frames, the modem unplugged while the receive thread waits and
# plugged in again, the other half; only frames op_send took count as sent,
# and each comes back before the next goes.
nubix_vhid_session() {
  local half=$(((frames + 1) / 2)) out=$work/nubix-vhid rc=0 debug
  # Both halves make the loop whose count loop_row checks.
  local frames=$((2 * half))
  flex_say "Nubix.dll under Wine: the virtual USB modem echoes every frame, unplugged once"
  NUBIX_SESSION_REPORT=$work/nubix-vhid.txt "$FLEX_ROOT/tests/wine_vhid/nubix_session.sh" \
    "$win/tests/wine_vhid/nubix_vhid_host.exe" "$(dll Nubix)" "$win/tools/vhid/bin" "$half" \
    >"$out" 2>&1 8>&- || rc=$?
  cat "$out"
  load "$work/nubix-vhid.txt"
  got[exit]=$rc
  loop_row Nubix.dll "Wine, virtual USB modem, replugged"
  details+=("Nubix.dll: the modem decoded $(g station.echoed) good frames and echoed them; unplugged, op_receive answered null after $(g unplug.first_null_ms) ms, a send meanwhile was refused, and op_receive alone reconnected $(g replug.reconnected_ms) ms after the replug")
  details+=("Nubix.dll: settings written to HKCU\\Software\\FlexNetTest\\NubixSession (the session prefix): $(settings_line "$work/nubix-vhid.txt")")
  details+=("Nubix.dll: Debug $(g debug_text)")
  debug=${got[debug]-}
  if [[ $debug =~ ^[0-9]+$ ]] && [ $((debug >> 16)) = $((0x2501)) ]; then
    details+=("Nubix.dll:   expected after an unplug: the reader thread's read failed (Wine gives error 5, Windows other numbers); the driver reconnected")
  fi
}

# flexhost.exe serve under Wine: KISS-over-TCP clients on the Linux side
# reach the modem through it.
serve_session() {
  flex_say "flexhost.exe Vorno.dll serve under Wine: two Linux KISS-over-TCP clients, the modem echoes"
  ports_modem "$vmodem" 1 "$work/serve-modem.log" --answer echo || exit 1
  local pid port="" rc=0 crc=0
  timeout -k 5 300 wine "$flexhost" "$(wine_path "$(dll Vorno)")" serve --listen 127.0.0.1:0 \
    --plain --key "Software\\flexhost\\run-serve" --fresh --set Port=1 \
    --report "$(wine_path "$work")\\serve.txt" </dev/null >"$work/serve.out" 2>&1 8>&- &
  pid=$!
  for _ in $(seq 300); do
    # The output file may not be there yet.
    port=$(sed -n 's/.* clients at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/serve.out" 2>/dev/null ||
      true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  python3 "$FLEX_ROOT/tests/tools/kiss_tcp_client.py" exchange --port "${port:-1}" \
    --frames "$frames" --clients 2 --expect echo >"$work/serve-client.txt" 2>&1 8>&- || crc=$?
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || rc=$?
  ports_stop_modems
  cat "$work/serve.out" "$work/serve-client.txt"
  load "$work/serve-client.txt"
  local sent=${got[sent]-0} back=${got[client0.intact]-0} other=${got[client1.intact]-0}
  got[received]=$back
  got[lost]=$((sent - back))
  got[exit]=$((rc + crc))
  loop_row serve "Wine, 2 TCP clients, pty + vmodem"
  load "$work/serve.txt"
  details+=("serve: the second client received $other of the $sent frames intact; flexhost.exe counted $(g to_radio) to the radio, $(g to_clients) to the clients, drops $(g drop.queue_full) (queue full) $(g drop.bad_escape) (bad escape) $(g drop.too_long) (too long); Ctrl-C ended it with op_exit: exit status $rc")
  details+=("serve:   its first frame waits for the port open's line reset, as the loop's frame 0 does; it counts here")
  [ "$other" = "$sent" ] || { rows+=("           ^ FAILED: the second client missed frames"); status=1; }
}

wine_env_start
ports_lock

serial_session Vorno smack 0
serial_session Kelba rmnc 1
nubix_native_session
nubix_wine_start_stop
nubix_vhid_session
serve_session

flex_say "summary ($frames frames per loop, $((SECONDS - start)) s in all)"
printf '%-10s %-34s %5s %5s %5s   %s\n' driver session out back lost "round trip min / avg / max ms"
printf '%s\n' "${rows[@]}"
echo
printf '%s\n' "${details[@]}"
echo
if [ $status -eq 0 ]; then
  echo "all sessions ran with 0 frames lost"
else
  echo "FAILED"
fi

log=$FLEX_BUILD_ROOT/build-bundle.log
flex_say "the release bundle (log: $log)"
if cmake --build "$win" -j "$FLEX_JOBS" --target package >"$log" 2>&1; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$win/CMakeCache.txt")
  bundle=$win/flexnet-drivers-$version-win32.zip
  echo "$bundle"
  echo "SHA256SUMS in it:"
  unzip -p "$bundle" "flexnet-drivers-$version-win32/SHA256SUMS"
  echo "the zip itself:"
  sha256sum "$bundle"
else
  tail -n 60 "$log"
  echo "FAILED: the bundle"
  status=1
fi
exit $status
