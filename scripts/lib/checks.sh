# Result checks shared by the test scripts. A host stand-in writes name=value
# lines; load reads them into got[], and each failed expectation is counted,
# not fatal, so that one run shows every mismatch. Sourced, not run.

failures=0
declare -A got
# Printed before every failure, e.g. the driver and check being run.
check_context=""

fail() {
  echo "FAIL: ${check_context:+$check_context: }$*"
  failures=$((failures + 1))
}

# A missing report reads as empty; Windows line ends and lines that are not
# name=value (a program's free text) are left out.
load() {
  got=()
  local k v
  [ -f "$1" ] || return 0
  while IFS='=' read -r k v; do
    [[ $k =~ ^[a-z_.0-9A-Z]+$ ]] && got[$k]=${v%$'\r'}
  done <"$1"
  return 0
}

expect() {
  [ "${got[$1]-<missing>}" = "$2" ] || fail "$1: got ${got[$1]-<missing>}, expected $2"
}

# Times are reported with a fraction; their whole milliseconds are compared.
expect_at_most() {
  local v=${got[$1]-}
  v=${v%%.*}
  if ! [[ $v =~ ^[0-9]+$ ]] || [ "$v" -gt "$2" ]; then
    fail "$1: got ${v:-<missing>}, expected at most $2"
  fi
}

# A loaded value, or "?" when the report lacks it.
g() { printf '%s' "${got[$1]-?}"; }

# Prints each given file that exists under a "---- name" line.
checks_show() {
  local f
  for f in "$@"; do
    if [ -f "$f" ]; then
      echo "---- $(basename "$f")"
      cat "$f"
    fi
  done
}

# checks_end MESSAGE [FILE...]: ends a test script. After a failure: the
# count, the files (the outputs behind the checks) and exit status 1;
# otherwise the line "ok: MESSAGE".
checks_end() {
  local message=$1
  shift
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    checks_show "$@"
    exit 1
  fi
  echo "ok: $message"
}
