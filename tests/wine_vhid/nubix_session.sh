#!/bin/bash
# nubix_session.sh HOST DLL VHID_BIN [FRAMES] [WORK_DIR]
# A station session of the real Nubix.dll under Wine with the virtual Nubix
# modem as a remote station that echoes every frame: FRAMES frames (default
# 10), the modem unplugged while the receive thread waits and plugged in
# again, FRAMES frames more. Only frames that op_send accepted count as sent,
# and each must come back before the next goes, so nothing is in flight at the
# unplug. Prints a summary; exits 0 when every frame sent came back.
#   HOST      nubix_vhid_host.exe (tests/wine_vhid)
#   VHID_BIN  the folder with flexvhid.sys and vmodem.exe (tools/vhid)
#   WORK_DIR  the prefix's folder (default $FLEX_BUILD_ROOT/vhid-session)
# NUBIX_SESSION_REPORT=FILE also writes the results there as name=value lines.
# The prefix's wineserver is stopped at the end unless VHID_KEEP=1.
set -uo pipefail

host=$(realpath "$1")
dll=$(realpath "$2")
vhid_bin=$(realpath "$3")
frames=${4:-10}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
export VHID_TEMPLATE=$FLEX_BUILD_ROOT/vhid-template
# shellcheck source=../../tools/vhid/vhid_env.sh
source "$FLEX_ROOT/tools/vhid/vhid_env.sh"
vhid_env_init "${5:-$FLEX_BUILD_ROOT/vhid-session}"
VHID_BIN=$vhid_bin
vhid_ready || { echo "no Wine prefix with the virtual Nubix modem"; exit 1; }
trap '[ "${VHID_KEEP:-0}" = 1 ] || vhid_server_stop' EXIT

out=$VHID_WORK/session.txt
rc=0
vhid_wine 120 "$host" "$(winepath -w "$dll")" "$(winepath -w "$VHID_BIN/vmodem.exe")" \
  session "$frames" </dev/null >"$out" 2>"$out.err" || rc=$?
if [ "$rc" -ne 0 ] || grep -q '^error=' "$out"; then
  echo "the Nubix session failed (exit status $rc); its output:"
  cat "$out" "$out.err"
  exit 1
fi

load "$out"
# The station's own counts: frames it sent back, and frames it decoded with a
# good check but could not answer because it was unplugged.
station=$(sed -n 's/^modem: echo frames=\([0-9]*\) dropped=\([0-9]*\)$/\1 \2/p' "$out")
read -r echoed dropped <<<"${station:-0 0}"

sent=$((${got[before.sent]:-0} + ${got[after.sent]:-0}))
back=$((${got[before.echoed]:-0} + ${got[after.echoed]:-0}))
lost=$((sent - back))
# Round trips over both halves.
rtt=$(awk -v a="$(g before.rtt_avg_ms)" -v na="$(g before.echoed)" -v b="$(g after.rtt_avg_ms)" \
  -v nb="$(g after.echoed)" -v mina="$(g before.rtt_min_ms)" -v minb="$(g after.rtt_min_ms)" \
  -v maxa="$(g before.rtt_max_ms)" -v maxb="$(g after.rtt_max_ms)" 'BEGIN {
    n = na + nb; if (n == 0) { print "- - -"; exit }
    lo = (na && nb) ? (mina < minb ? mina : minb) : (na ? mina : minb)
    printf "%.1f %.1f %.1f\n", lo, (a * na + b * nb) / n, (maxa > maxb ? maxa : maxb) }')
read -r rtt_min rtt_avg rtt_max <<<"$rtt"

phase() {
  local p=$1
  printf '%s sent, %s back, %s lost; round trip %s ms on average, %s ms at most\n' \
    "$(g "$p.sent")" "$(g "$p.echoed")" $((${got[$p.sent]:-0} - ${got[$p.echoed]:-0})) \
    "$(g "$p.rtt_avg_ms")" "$(g "$p.rtt_max_ms")"
}
debug_text=$(printf '0x%08X: %s, system error %s' "$(g reg.Debug)" "$(g debug.location)" \
  "$(g debug.error)")

echo "Nubix.dll under Wine; the virtual Nubix modem (USB HID 6B1E:0A4C) echoes every frame"
echo "  before the unplug: $(phase before)"
echo "  unplugged:         op_receive answered null $(g unplug.first_null_ms) ms after the unplug" \
  "began, then kept"
printf '                     trying (%s discoveries); a send meanwhile was %s\n' \
  "$(g unplug.discoveries)" \
  "$([ "$(g unplug.send_refused)" = 1 ] && echo "refused, not counted" || echo "ACCEPTED")"
echo "  plugged in again:  the driver reconnected and sent its mode report" \
  "$(g replug.reconnected_ms) ms later,"
echo "                     with no host call but op_receive"
echo "  after the replug:  $(phase after)"
echo "  host to modem:     $sent frames sent, $((echoed + dropped)) decoded by the modem" \
  "with a good check"
echo "  modem to host:     $echoed echoed, $back received and matched" \
  "(driver count $(g rx_frames))"
echo "  lost:              $lost"
echo "  settings key:      Debug $debug_text, RXbuffer $(g reg.RXbuffer), Version $(g reg.Version)"
echo "  op_exit:           $(g exit_ms) ms; threads $(g threads_before) before op_init," \
  "$(g threads_after) after; handles $(g handles_before), $(g handles_after)"

ok=1
[ "$sent" = $((2 * frames)) ] && [ "$lost" = 0 ] && [ "$echoed" = "$sent" ] &&
  [ "$dropped" = 0 ] && [ "$(g rx_frames)" = "$back" ] && [ "$(g unplug.send_refused)" = 1 ] ||
  ok=0

if [ -n "${NUBIX_SESSION_REPORT:-}" ]; then
  {
    echo "ok=$ok"
    echo "sent=$sent"
    echo "received=$back"
    echo "lost=$lost"
    echo "rtt_min_ms=$rtt_min"
    echo "rtt_avg_ms=$rtt_avg"
    echo "rtt_max_ms=$rtt_max"
    echo "station.echoed=$echoed"
    echo "station.dropped=$dropped"
    echo "unplug.first_null_ms=$(g unplug.first_null_ms)"
    echo "unplug.send_refused=$(g unplug.send_refused)"
    echo "replug.reconnected_ms=$(g replug.reconnected_ms)"
    echo "debug=$(g reg.Debug)"
    echo "debug_text=$debug_text"
    for k in TxD1200 TxD4800 TxD9600 Debug Mode RXbuffer Version; do
      echo "setting.$k=$(g "reg.$k")"
    done
  } >"$NUBIX_SESSION_REPORT"
fi
[ $ok = 1 ]
