#!/bin/bash
# Smoke test of the virtual Nubix modem: builds the HID minidriver and its
# programs, installs the device into a fresh Wine prefix of its own and checks,
# with the small client hidprobe standing in for the application, that Wine's
# HID stack presents it as the modem and that reports, unplug and replug reach
# both sides.
#
#   tests/wine_vhid/smoke.sh [WORK_DIR]     (default: build/vhid)
#
# Exits 0 when every check passed. VHID_KEEP=1 leaves the wineserver running.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tools/vhid/vhid_env.sh"
vhid_env_init "${1:-}"
out=$VHID_WORK/smoke
rm -rf "$out"
mkdir -p "$out"

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
has() { grep -Eq -- "$2" "$1"; }
count() { grep -Ec -- "$2" "$1"; }
same() { diff -u <(printf '%s\n' "$2") "$1" >&2; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
vmodem() { vhid_wine 30 vmodem.exe "$@"; }
hidprobe() { vhid_wine 30 hidprobe.exe "$@"; }

t=$(now)
gcc -std=c11 -O2 -Wall -Wextra -Werror -I"$VHID_ROOT" -o "$VHID_WORK/modem_kiss_test" \
  "$VHID_ROOT/tests/wine_vhid/modem_kiss_test.c" "$VHID_ROOT/tools/vhid/modem_kiss.c" &&
  "$VHID_WORK/modem_kiss_test" >"$out/codec.txt"
check "modem-side KISS codec against the RMNC vectors" has "$out/codec.txt" "all passed"
vhid_build || { echo "FAIL build"; exit 1; }
echo "time build $(took "$t") s"

t=$(now)
vhid_prefix_fresh || { echo "FAIL prefix"; exit 1; }
vhid_server_start || { echo "FAIL wineserver"; exit 1; }
echo "time prefix and services $(took "$t") s"
trap '[ "${VHID_KEEP:-0}" = 1 ] || vhid_server_stop' EXIT

t=$(now)
vhid_install >"$out/install.txt" 2>&1
echo "time install $(took "$t") s"
check "device installed" has "$out/install.txt" "^plugged"

t=$(now)

# Discovery: Wine's own two HID interfaces, then the modem.
hidprobe list >"$out/list.txt" 2>&1
check "three HID interfaces present" [ "$(count "$out/list.txt" '^iface')" = 3 ]
check "Wine's own two interfaces (vendor 845E) are there" \
  [ "$(count "$out/list.txt" '^iface .*vid=845E .*modem=0')" = 2 ]
check "the modem is 6B1E/0A4C with 9-byte input, output and feature reports" \
  has "$out/list.txt" '^iface .*vid=6B1E pid=0A4C input=9 output=9 feature=9 modem=1'
check "enumeration ends with error 259" has "$out/list.txt" '^end index=3 error=259$'

# A feature report, as the mode report is sent.
vmodem reset >/dev/null
hidprobe feature "00 13 0C 19 02 02 10 02 C0" >"$out/feature.txt" 2>&1
vmodem modes >"$out/modes.txt" 2>&1
vmodem log >"$out/feature-log.txt" 2>&1
check "HidD_SetFeature succeeds" has "$out/feature.txt" "^feature ok$"
check "the controller gets the feature report byte for byte" \
  same "$out/modes.txt" "mode 00 13 0C 19 02 02 10 02 C0"
check "hidclass hands the driver 8 bytes, without the report ID" \
  has "$out/feature-log.txt" " feature n=8 "

# Output reports: a TXDELAY report and a frame in two data reports.
vmodem reset >/dev/null
hidprobe write "00 C0 01 19 C0 C0 C0 C0 C0" "00 C0 20 61 62 63 DB DD 54" \
  "00 C0 C0 C0 C0 C0 C0 C0 C0" >"$out/write.txt" 2>&1
vmodem log >"$out/write-log.txt" 2>&1
vmodem frames 1 2000 >"$out/frames.txt" 2>&1
check "three writes succeed" [ "$(count "$out/write.txt" '^write ok')" = 3 ]
check "the controller gets the output reports in order" \
  same <(grep -o 'output.*' "$out/write-log.txt") "$(printf '%s\n' \
    "output n=8 00 C0 01 19 C0 C0 C0 C0 C0" \
    "output n=8 00 C0 20 61 62 63 DB DD 54" \
    "output n=8 00 C0 C0 C0 C0 C0 C0 C0 C0")"
check "the controller decodes them as TXDELAY 25 and the frame abc" \
  same "$out/frames.txt" "$(printf '%s\n' "txdelay 25" "frame 616263")"
check "WriteFile reports the 8 bytes the driver took" has "$out/write.txt" "^write ok n=8$"

# Input like a real device: pushed once the client has a read waiting.
vmodem reset flow free >/dev/null
hidprobe read 2 5000 >"$out/read-free.txt" 2>&1 &
reader=$!
vmodem wait-reader 5000 status 7 0x0C inject 616263 >"$out/push-free.txt" 2>&1
wait $reader
check "a status report and a data report are read as 9 bytes each" \
  same <(grep '^read' "$out/read-free.txt") "$(printf '%s\n' \
    "read n=9 data=00 C0 21 00 07 0C 00 00 C0" \
    "read n=9 data=00 C0 20 61 62 63 DB DD 54")"

# Paced input: pushed before the client opens, three long frames at once,
# none lost.
payload=$(printf '41%.0s' $(seq 392))
vmodem reset flow paced inject "$payload" inject "$payload" inject "$payload" \
  >"$out/push-paced.txt" 2>&1
pushed=$(grep -o 'reports=[0-9]*' "$out/push-paced.txt" | awk -F= '{ n += $2 } END { print n + 0 }')
hidprobe read "$pushed" 5000 >"$out/read-paced.txt" 2>&1
check "paced input: all $pushed reports read, none lost" \
  [ "$(count "$out/read-paced.txt" '^read n=9 ')" = "$pushed" ]
check "paced input: each frame starts in a report of its own" \
  [ "$(count "$out/read-paced.txt" '^read n=9 data=00 C0 20 41 41 41 41 41 41$')" = 3 ]

# The remote station answers a frame with the same frame.
rm -f "$VHID_WORK/echo.stop"
vmodem reset flow paced >/dev/null
vhid_wine 60 vmodem.exe --stop-file "$(winepath -w "$VHID_WORK/echo.stop")" echo 30 \
  >"$out/echo.txt" 2>&1 &
station=$!
hidprobe read 2 5000 >"$out/echo-read.txt" 2>&1 &
reader=$!
hidprobe write "00 C0 20 61 62 63 DB DD 54" "00 C0 C0 C0 C0 C0 C0 C0 C0" >/dev/null 2>&1
wait $reader
touch "$VHID_WORK/echo.stop"
wait $station
check "the echoing station sends the frame back" \
  same <(grep '^read' "$out/echo-read.txt") "$(printf '%s\n' \
    "read n=9 data=00 C0 20 61 62 63 DB DD 54" \
    "read n=9 data=00 C0 C0 C0 C0 C0 C0 C0 C0")"
check "and counts it" has "$out/echo.txt" "^echo frames=1 dropped=0$"

# A controller read of the log that waits in the driver is cancelled on time.
s=$(now)
vmodem reset frames 1 300 >"$out/cancel.txt" 2>&1
rc=$?
check "a waiting log read is cancelled after its time-out" \
  awk -v rc=$rc -v spent="$(took "$s")" 'BEGIN { exit !(rc == 1 && spent < 3) }'
check "and reports the time-out" has "$out/cancel.txt" "^timeout frames: 0 of 1$"

# Unplug while the client waits in a read, then plug in again.
hidprobe unplug-watch 8000 300 >"$out/unplug.txt" 2>&1 &
watcher=$!
vmodem wait-reader 5000 unplug state >"$out/unplug-ctl.txt" 2>&1
wait $watcher
hidprobe list >"$out/list-unplugged.txt" 2>&1
check "unplug fails the pending read" has "$out/unplug.txt" "^read failed error=[0-9]+"
check "the device is gone from the enumeration" \
  [ "$(count "$out/list-unplugged.txt" '^iface')" = 2 ]
check "the driver saw the removal" has "$out/unplug-ctl.txt" "^state plugged=0 "

vmodem replug status 9 0x04 log >"$out/replug.txt" 2>&1
hidprobe list >"$out/list-replugged.txt" 2>&1
hidprobe read 1 5000 >"$out/read-replugged.txt" 2>&1
check "replug brings the modem back" has "$out/list-replugged.txt" '^iface .*vid=6B1E pid=0A4C .*modem=1'
check "input reaches the client after replug" \
  has "$out/read-replugged.txt" "^read n=9 data=00 C0 21 00 09 04 00 00 C0$"
echo "time checks $(took "$t") s"

echo "measured: unplug under Wine: $(grep -h -E '^(read failed|write|feature|read again|reopen)' \
  "$out/unplug.txt" | paste -sd';')"
if [ $failures != 0 ]; then
  echo "$failures check(s) failed; outputs in $out"
  exit 1
fi
echo "all checks passed"
