# COM ports of the Wine prefix on pseudo-terminals, each served by a virtual
# modem (tools/vmodem). Sourced after wine.sh, not run. The same ports and
# lock as the serial Wine tests, so that the two never meet on a port.

declare -a PORTS_MODEMS=()

# Takes the ports for this shell (descriptor 8). Nothing started afterwards
# may inherit the descriptor: run Wine and the modems with 8>&-.
ports_lock() {
  mkdir -p "$FLEX_BUILD_ROOT"
  exec 8>"$FLEX_BUILD_ROOT/.serial-ports.lock"
  flock 8
  # No modem runs now: a link left by one that was killed would lead to
  # whatever pseudo-terminal has its number today.
  mkdir -p "$PORTS_DIR"
  rm -f "$PORTS_DIR"/com[1-4]
}

# ports_modem VMODEM N LOG [ARGS...]: a virtual modem on COMn, its events in
# LOG; its commands come from $PORTS_MODEM_INPUT (a FIFO) when that is set.
# Waits until it is ready; the pid is in PORTS_MODEM_PID.
ports_modem() {
  local vmodem=$1 n=$2 log=$3
  shift 3
  rm -f "$PORTS_DIR/com$n"
  "$vmodem" --link "$PORTS_DIR/com$n" "$@" <"${PORTS_MODEM_INPUT:-/dev/null}" >"$log" 2>&1 8>&- &
  PORTS_MODEM_PID=$!
  PORTS_MODEMS+=("$PORTS_MODEM_PID")
  local _
  for _ in $(seq 100); do
    grep -q '^ready' "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the virtual modem on COM$n did not start:"
  cat "$log"
  return 1
}

# Ends the modems this shell started.
ports_stop_modems() {
  local pid
  for pid in "${PORTS_MODEMS[@]}"; do
    if kill "$pid" 2>/dev/null; then wait "$pid" 2>/dev/null || true; fi
  done
  PORTS_MODEMS=()
}
