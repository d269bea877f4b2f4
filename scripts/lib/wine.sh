# The Wine side of the scripts and tests: one 32-bit prefix under the build
# root, a persistent wineserver, and an Xvfb display for dialogs.
# Sourced after common.sh, not run.

export WINEPREFIX=${FLEX_WINEPREFIX:-$FLEX_BUILD_ROOT/wineprefix}
export WINEARCH=win32
# Nothing may offer to download Mono or Gecko.
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEDEBUG=${WINEDEBUG:--all}
export DISPLAY=:${FLEX_XVFB_DISPLAY:-99}
# Where the links behind the prefix's COM1 and COM3 live.
PORTS_DIR=$FLEX_BUILD_ROOT/serial-ports

# Creates the prefix the first time. The registry reaches the disk only when
# wineserver exits, so the prefix is finished with "wineserver -w" before any
# persistent server runs, and marked ready only then.
wine_prefix_ensure() {
  [ -f "$WINEPREFIX/.flex-ready" ] && return 0
  echo "creating Wine prefix $WINEPREFIX"
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  local log=$FLEX_BUILD_ROOT/wineprefix-create.log
  local settings=$FLEX_BUILD_ROOT/wineprefix-settings.reg n
  # Without a window manager every dialog would take 2 s to close. COM1 and
  # COM3, the ports the tests serve, lead to links that exist only while a
  # virtual modem runs (scripts/lib/ports.sh); the machine's own serial ports
  # take the lowest numbers left (/dev/ttyS0 becomes COM2).
  {
    printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' \
      '"Managed"="N"' '' '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
    for n in 1 3; do
      printf '"COM%d"="%s"\r\n' "$n" "$(sed 's/[\\"]/\\&/g' <<<"$PORTS_DIR/com$n")"
    done
  } >"$settings"
  {
    env -u DISPLAY timeout 180 wineboot -i &&
      env -u DISPLAY timeout 60 wine reg import "$(wine_path "$settings")" &&
      timeout 60 wineserver -w
  } </dev/null >"$log" 2>&1 9>&- || { cat "$log"; echo "Wine prefix creation failed"; return 1; }
  touch "$WINEPREFIX/.flex-ready"
}

# True when an X server accepts connections on display N. The socket file
# alone proves nothing: a server that was killed leaves it behind, and so
# does a machine restored from a snapshot.
x_server_answers() {
  socat -u OPEN:/dev/null "UNIX-CONNECT:/tmp/.X11-unix/X$1" >/dev/null 2>&1
}

xvfb_ensure() {
  local n=${DISPLAY#:}
  x_server_answers "$n" && return 0
  # Unless an Xvfb is still starting, whatever held the display is gone, but
  # its lock would make the new server refuse the display: the lock's process
  # may be a zombie nobody reaps, or its number may belong to another program.
  local lock=/tmp/.X$n-lock pid stat
  pid=$(tr -dc 0-9 2>/dev/null <"$lock") || true
  stat=$(cat "/proc/${pid:-0}/stat" 2>/dev/null) || true
  if [[ ! $stat =~ ^[0-9]+\ \(Xvfb\)\ [^Z] ]]; then
    rm -f "$lock" "/tmp/.X11-unix/X$n"
  fi
  setsid Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 9>&- &
  for _ in $(seq 50); do
    x_server_answers "$n" && return 0
    sleep 0.1
  done
  echo "Xvfb $DISPLAY did not start"
  return 1
}

# A persistent wineserver, and Wine's background services started once with
# their output going nowhere: they inherit the output of the wine process
# that starts them and would hold a pipe open for ever.
wine_server_ensure() {
  # Exits at once when a server for this prefix runs already.
  timeout 30 wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
  timeout 60 wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
}

# Everything a Wine run needs; cheap when it is all in place. Serialised, as
# tests may call it in parallel; nothing started here may keep the lock's
# descriptor (9), or the lock would be held as long as it runs.
wine_env_start() {
  mkdir -p "$FLEX_BUILD_ROOT"
  (
    flock 9
    wine_prefix_ensure && xvfb_ensure && wine_server_ensure
  ) 9>"$FLEX_BUILD_ROOT/.wine.lock"
}

# The Windows name of a file, through drive Z: (the Unix root).
wine_path() { printf 'Z:%s' "$(realpath "$1")"; }

# wine_run SECONDS OUT EXE [ARGS...]: runs a Windows program with its output
# in the file OUT (stderr in OUT.err); answers the program's exit status, 124
# when it ran out of time.
wine_run() {
  local seconds=$1 out=$2
  shift 2
  timeout -k 5 "$seconds" wine "$@" </dev/null >"$out" 2>"$out.err"
}

# The Linux pid of the prefix's wineserver (empty when none runs): the one
# working in the directory named after the prefix's device and inode.
wine_server_pid() {
  local pid tag
  tag=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  for pid in $(pgrep -x wineserver32; pgrep -x wineserver); do
    if [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$tag" ]; then
      echo "$pid"
      return 0
    fi
  done
}
