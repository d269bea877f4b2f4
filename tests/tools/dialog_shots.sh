#!/bin/bash
# dialog_shots.sh SHOT_EXE VMODEM OUT_DIR DLL...
# Renders each driver's settings dialog under Wine on an X server of its own
# and saves it as OUT_DIR/<name>-dialog.png (docs/ holds copies for the
# README). Checks that the picture is not blank and that the dialog on the
# screen has the size of its template: dialog units converted with the base
# units of the dialog's font, plus the window frame, within a few pixels.
set -uo pipefail

shot=$1
vmodem=$2
out_dir=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=../../scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/ports.sh
source "$FLEX_ROOT/scripts/lib/ports.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"

TOLERANCE=3
wine_env_start || exit 1
mkdir -p "$out_dir"
work=$(mktemp -d)
xvfb=""
cleanup() {
  ports_stop_modems
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: the other Wine tests show their dialogs on the shared
# one, where they would end up in the picture.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" </dev/null \
  >/dev/null 2>&1 8>&- 9>&- &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
display=:$(head -n 1 "$work/display")
[ "$display" != ":" ] || { echo "FAIL: no X server"; exit 1; }

# COM1 with a modem behind it, so that the serial dialogs list a port.
ports_lock
ports_modem "$vmodem" 1 "$work/modem.log" || exit 1

for dll in "$@"; do
  name=$(basename "$dll" .dll)
  out=$work/$name.txt
  rm -f "$work/go"
  DISPLAY=$display wine_run 60 "$out" "$shot" "$(wine_path "$dll")" "$name" \
    "$(wine_path "$work")/go" 8>&- &
  pid=$!
  for _ in $(seq 500); do
    grep -q '^dialog_open=' "$out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  full=$work/$name-screen.png
  if grep -q '^dialog_open=1' "$out"; then
    timeout 20 import -window root -display "$display" "$full" || fail "$name: no screenshot"
  else
    fail "$name: the dialog did not open"
  fi
  touch "$work/go"
  wait "$pid" || fail "$name: dialog_shot exited with $?"
  grep -q '^dialog_result=0' "$out" || fail "$name: the dialog was not cancelled"
  [ -f "$full" ] || { cat "$out" "$out.err"; continue; }

  read -r want_w want_h < <(sed -n 's/^expected_window=//p' "$out")
  read -r win_x win_y _ _ < <(sed -n 's/^window=//p' "$out")
  # Where the screen is not black: the root window is black and nothing but
  # the dialog is on this display. The border keeps a dialog in the corner
  # from being taken for the background.
  read -r got_w got_h got_x got_y < <(convert "$full" -bordercolor black -border 1 -trim \
    -format '%w %h %X %Y\n' info:)
  got_x=$((got_x - 1)) got_y=$((got_y - 1))
  echo "$name: template $(sed -n 's/^template=//p' "$out") dialog units," \
    "font base units $(sed -n 's/^base_units=//p' "$out"): expected ${want_w}x${want_h} px," \
    "on the screen ${got_w}x${got_h} px at ${got_x},${got_y}"
  for pair in "$got_w $want_w width" "$got_h $want_h height"; do
    read -r a b what <<<"$pair"
    [ $((a > b ? a - b : b - a)) -le $TOLERANCE ] ||
      fail "$name: $what on the screen $a px, from the template $b px"
  done
  [ "$got_x" = "$win_x" ] && [ "$got_y" = "$win_y" ] ||
    fail "$name: drawn at $got_x,$got_y, the window is at $win_x,$win_y"

  png=$out_dir/${name,,}-dialog.png
  convert "$full" -crop "${got_w}x${got_h}+${got_x}+${got_y}" +repage "$png"
  # Not blank: frame, caption, text and controls give several colours and
  # no flat picture.
  read -r colours spread < <(convert "$png" -format '%k %[fx:standard_deviation]\n' info:)
  [ "$colours" -ge 4 ] || fail "$name: only $colours colours in the picture"
  awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || fail "$name: flat picture (deviation $spread)"
  echo "$name: $png, $colours colours"
done

checks_end "the settings dialogs of $# drivers rendered to $out_dir"
