# shellcheck shell=bash
# Shell functions for running the virtual Nubix modem in a Wine prefix of its
# own. Source this file, then:
#
#   vhid_env_init [WORK_DIR]   set the environment (default WORK_DIR: build/vhid)
#   vhid_build                 cross-build into $VHID_BIN
#   vhid_prefix_fresh          a fresh prefix at $WINEPREFIX, copied from a template
#                              made once with wineboot ($VHID_TEMPLATE, which
#                              several work directories may share)
#   vhid_server_start          one persistent wineserver and Wine's services
#   vhid_install               put the driver in place and plug the device in
#   vhid_wine SECONDS PROG ARGS...   run a program of $VHID_BIN (or a path) under
#                              Wine, with a time limit; stdout and stderr as given
#   vhid_server_stop           end this prefix's wineserver and everything in it
#   vhid_ready                 the prefix with the device plugged in and its
#                              wineserver running, reusing what is in place; a
#                              fresh prefix when the driver was rebuilt
#
# The driver keeps its log for as long as the wineserver runs, so one server
# serves a whole test session. Wine's background services inherit the output of
# the command that starts them; vhid_server_start starts them with output to
# /dev/null so that later pipelines do not hang on them.

vhid_env_init() {
  VHID_SRC=$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")" && pwd)
  VHID_ROOT=$(cd "$VHID_SRC/../.." && pwd)
  VHID_WORK=${1:-$VHID_ROOT/build/vhid}
  VHID_BIN=$VHID_WORK/bin
  VHID_TEMPLATE=${VHID_TEMPLATE:-$VHID_WORK/prefix-template}
  export WINEPREFIX=$VHID_WORK/prefix
  export WINEARCH=win32
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  export WINEDEBUG=${WINEDEBUG:--all}
  # No display: nothing here opens a window, and a missing X server must not
  # make Wine wait for one.
  unset DISPLAY
  mkdir -p "$VHID_WORK"
}

vhid_build() {
  "$VHID_SRC/build.sh" "$VHID_BIN"
}

vhid_prefix_fresh() {
  local template=$VHID_TEMPLATE
  mkdir -p "$(dirname "$template")"
  (
    # Made once, by whichever user of the template comes first; nothing the
    # wineboot starts may keep the lock's descriptor.
    flock 9
    if [ ! -f "$template/system.reg" ]; then
      rm -rf "$template"
      # The registry reaches the disk only when the wineserver exits.
      WINEPREFIX=$template timeout 120 wineboot -i >/dev/null 2>&1 9>&- || exit 1
      WINEPREFIX=$template timeout 60 wineserver -w 9>&- || exit 1
    fi
  ) 9>"$template.lock" || return 1
  vhid_server_stop
  rm -rf "$WINEPREFIX"
  cp -a "$template" "$WINEPREFIX"
}

vhid_server_start() {
  # Fails when this prefix's server runs already, which is as good.
  wineserver -p 2>/dev/null
  timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
}

vhid_server_stop() {
  if [ -d "$WINEPREFIX" ]; then
    timeout 30 wineserver -k 2>/dev/null
    timeout 30 wineserver -w 2>/dev/null
  fi
  return 0
}

vhid_install() {
  # Copied by hand as well: an install over an older copy keeps the older one.
  cp "$VHID_BIN/flexvhid.sys" "$WINEPREFIX/drive_c/windows/system32/drivers/" || return 1
  vhid_wine 60 vhid_install.exe plug
}

vhid_ready() {
  local installed=$WINEPREFIX/drive_c/windows/system32/drivers/flexvhid.sys state
  if [ -f "$WINEPREFIX/system.reg" ] && cmp -s "$VHID_BIN/flexvhid.sys" "$installed"; then
    vhid_server_start || return 1
    # Through a file: a Wine process started on the way could hold a pipe.
    vhid_wine 30 vmodem.exe state >"$VHID_WORK/state.txt" 2>&1
    state=$(cat "$VHID_WORK/state.txt")
    case $state in
      *plugged=1*) return 0 ;;
      # Left unplugged by an earlier session.
      *plugged=0*) vhid_wine 30 vmodem.exe replug >/dev/null 2>&1 && return 0 ;;
    esac
  fi
  # A driver is loaded once per wineserver: a rebuilt one needs a new start.
  vhid_prefix_fresh && vhid_server_start && vhid_install >/dev/null
}

vhid_wine() {
  local seconds=$1 prog=$2
  shift 2
  case $prog in
    */*) ;;
    *) prog=$VHID_BIN/$prog ;;
  esac
  timeout "$seconds" wine "$prog" "$@"
}
