#!/bin/bash
# mutants.sh [N [SECONDS]]: how many small wrong changes to the driver code
# the native tests notice. Makes N changes (default 100) spread over frame/,
# serial/ and usb/ from a table of operators (comparisons, constants +-1,
# dropped calls and stores, swapped statements, return values, dropped
# negations), and for each one builds only the test programs that the changed
# file goes into and runs them until the first failing test, with SECONDS
# (default 120) for the build and the tests together. A tool beside bench.sh
# and fuzz.sh, not part of the test command.
#
# Prints per file: tried, caught, missed, timed out (counted apart: a change
# that makes the tests hang is found by ctest's time limit, not by a failed
# check) and not built (the change does not compile; left out of the share).
# Each missed change is shown as a one-line diff. Works on a copy of the tree
# under $FLEX_BUILD_ROOT/mutants, so the worktree is never touched. Needs
# python3.
#
#   MUTANTS_SEED     which changes are drawn (default 1)
#   MUTANTS_FILES    only these source files (space-separated paths)
#   MUTANTS_KEEP     keep the run directory's per-change logs (default 1)
#   MUTANTS_ONLY     only the changes with these numbers (space-separated) of
#                    the N drawn, e.g. to run the missed ones again after a
#                    test was added (the same seed and driver code draw the
#                    same changes)
#   MUTANTS_PLAN     take the changes from an earlier run's plan.tsv instead
#                    of drawing them (with MUTANTS_ONLY: those of its
#                    numbers); a change whose line no longer reads as it did
#                    is reported as stale
set -uo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "$0")/lib/common.sh"

count=${1:-100}
limit=${2:-120}
seed=${MUTANTS_SEED:-1}
root=$FLEX_BUILD_ROOT/mutants
src=$root/src
bld=$root/build
run_dir=$root/run-$(date +%Y%m%d-%H%M%S)
mkdir -p "$run_dir"

flex_say "copy of the tree in $src"
mkdir -p "$src"
# The tree's files as they stand (committed or not), with their times, so
# that the build there stays incremental; files a change touched last time
# are marked newer than their objects again.
(cd "$FLEX_ROOT" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) |
  tar -xf - -C "$src"
if [ -f "$root/touched" ]; then
  sort -u "$root/touched" | while read -r f; do touch "$src/$f"; done
  rm -f "$root/touched"
fi

# Optimised without debug information: a change costs one object and a few
# links, and the tests run at the speed of the native preset.
if [ ! -f "$bld/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    >"$root/configure.log" 2>&1 || { cat "$root/configure.log"; exit 1; }
fi
all_tests=(test_frame test_vorno test_kelba test_nubix)
flex_say "build the test programs once"
if ! nice cmake --build "$bld" -j "$FLEX_JOBS" --target "${all_tests[@]}" >"$root/build.log" 2>&1; then
  tail -n 30 "$root/build.log"
  exit 1
fi

# The programs that a changed file goes into, quickest first.
tests_for() {
  case $1 in
    frame/*) echo test_frame test_nubix test_vorno test_kelba ;;
    serial/*) echo test_vorno test_kelba ;;
    usb/*) echo test_nubix ;;
  esac
}
binary_of() {
  case $1 in
    test_frame) echo "$bld/tests/frame/test_frame" ;;
    test_vorno | test_kelba) echo "$bld/tests/serial/$1" ;;
    test_nubix) echo "$bld/tests/usb/test_nubix" ;;
  esac
}

plan=$run_dir/plan.tsv
if [ -n "${MUTANTS_PLAN:-}" ]; then
  flex_say "changes from $MUTANTS_PLAN"
  cp "$MUTANTS_PLAN" "$plan"
else
  flex_say "drawing $count changes (seed $seed)"
  python3 - "$src" "$count" "$seed" "${MUTANTS_FILES:-}" >"$plan" <<'PY'
import random, re, sys

src, count, seed, only = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
files = only or """
frame/call_gate.cpp frame/dispatch.cpp frame/error_latch.cpp frame/frame_state.cpp
frame/kiss.cpp frame/locations.h frame/receive_owner.h frame/call_gate.h frame/dialog_command.cpp
serial/serial_transport.cpp serial/serial_settings.cpp serial/model_profile.cpp
serial/serial_dialog.cpp serial/serial_ops.cpp
usb/nubix_ops.cpp usb/nubix_hid.cpp usb/nubix_settings.cpp usb/nubix_dialog.cpp usb/nubix.h
""".split()

CMP = {" == ": " != ", " != ": " == ", " < ": " <= ", " <= ": " < ", " > ": " >= ",
       " >= ": " > ", " && ": " || ", " || ": " && "}
NUM = re.compile(r"(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)([uU]?)(?![\w.])")
CALL = re.compile(r"^\s*[A-Za-z_][\w:.\->\[\]]*(\.|->|::)?[\w]*\(.*\);$")
STORE = re.compile(r"^\s*[A-Za-z_*][\w.\->\[\]*]*\s*(=|\+=|-=|\|=|&=)\s*[^=].*;$|^\s*[\w.\->\[\]]+\.store\(.*\);$|^\s*(\+\+|--)[\w.\[\]]+;$|^\s*[\w.\[\]]+(\+\+|--);$")
KEYWORDS = ("return", "if ", "if(", "for ", "while", "case ", "default", "else", "break",
            "continue", "switch", "}", "{", "#", "using ", "namespace", "template", "static_assert",
            "extern", "const ", "constexpr ", "std::uint", "bool ", "int ", "char ", "plat::handle ",
            "host_frame* ", "auto ", "void ")

def code_part(line):
    """The line without its comment and with string literals blanked."""
    out, i, q = [], 0, None
    while i < len(line):
        c = line[i]
        if q:
            out.append(" " if c != q else c)
            if c == "\\":
                out.append(" "); i += 1
            elif c == q:
                q = None
        elif c in "\"'":
            q = c; out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)

def balanced(s):
    return s.count("(") == s.count(")") and s.count("{") == s.count("}")

def simple_statement(code):
    s = code.strip()
    return s.endswith(";") and balanced(s) and not s.startswith(KEYWORDS)

sites = {}
for f in files:
    lines = open(f"{src}/{f}").read().split("\n")
    out = []
    in_block = False
    test_only = False
    for n, line in enumerate(lines):
        code = code_part(line)
        st = code.strip()
        # The tests' own reset to the loaded state is no driver behaviour.
        if re.match(r"^\w.*_reset_loaded\(\)( const)? \{$", st):
            test_only = True
        if test_only:
            test_only = line != "}"
            continue
        if in_block:
            if "*/" in code: in_block = False
            continue
        if st.startswith("/*"):
            in_block = "*/" not in st; continue
        if not st or st.startswith("#") or "static_assert" in st:
            continue
        for a, b in CMP.items():
            for m in re.finditer(re.escape(a), code):
                out.append((n, "cmp", m.start(), a, b))
        for m in re.finditer(r"(?<![!=])!(?!=)", code):
            out.append((n, "not", m.start(), "!", ""))
        # Rows of a table (the checks' tables): one site for the lot.
        nums = list(NUM.finditer(code))
        if len(nums) > 3: nums = nums[:1]
        for m in nums:
            lit, suf = m.group(1), m.group(2)
            v = int(lit, 0)
            for d in (1, -1):
                if v + d < 0: continue
                new = ("0x%X" % (v + d) if lit.lower().startswith("0x") else str(v + d)) + suf
                out.append((n, "const", m.start(), m.group(0), new))
        if re.search(r"\breturn (true|false);", code):
            a = "true" if "return true;" in code else "false"
            out.append((n, "return", code.index("return " + a), "return " + a,
                        "return " + ("false" if a == "true" else "true")))
        elif re.search(r"\breturn &?[A-Za-z_][\w.]*;", code) and "return nullptr" not in code:
            m = re.search(r"\breturn (&?[A-Za-z_][\w.]*);", code)
            if m.group(1) not in ("0",):
                out.append((n, "return", m.start(), m.group(0), "return {};"))
        if simple_statement(code):
            kind = "store" if STORE.match(code) else ("call" if CALL.match(code) else None)
            if kind:
                out.append((n, kind, 0, line, ""))
            if n + 1 < len(lines):
                nxt = code_part(lines[n + 1])
                if (simple_statement(nxt) and len(line) - len(line.lstrip()) ==
                        len(lines[n + 1]) - len(lines[n + 1].lstrip()) and nxt.strip() != st):
                    out.append((n, "swap", 0, line, lines[n + 1]))
    sites[f] = out

rng = random.Random(seed)
# Within a file an operator is drawn first, so that constants (the most
# sites) do not crowd out the rest.
by_kind = {}
for f in files:
    for site in sites[f]:
        by_kind.setdefault(f, {}).setdefault(site[1], []).append(site)
def draw(f):
    kinds = [k for k, v in sorted(by_kind[f].items()) if v]
    if not kinds: return False
    pool = by_kind[f][rng.choice(kinds)]
    chosen.append((f,) + pool.pop(rng.randrange(len(pool))))
    return True

# Every file once, then files in proportion to their lines with sites left.
chosen = []
for f in files:
    if f in by_kind and len(chosen) < count: draw(f)
while len(chosen) < count:
    left = [(f, len({site[0] for v in by_kind[f].values() for site in v})) for f in by_kind]
    left = [(f, w) for f, w in left if w]
    if not left: break
    f = rng.choices([f for f, _ in left], weights=[w for _, w in left])[0]
    draw(f)
for i, (f, n, kind, col, a, b) in enumerate(chosen):
    print("\t".join([str(i + 1), f, str(n + 1), kind, str(col), a.replace("\t", " "),
                     b.replace("\t", " ")]))
PY
fi

# apply FILE LINE KIND COL OLD NEW: writes the changed file and prints the
# one-line diff.
apply_change() {
  python3 - "$@" <<'PY'
import sys
path, line, kind, col, old, new = sys.argv[1], int(sys.argv[2]) - 1, sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
lines = open(path).read().split("\n")
before = lines[line]
def stale():
    print("stale")
    sys.exit(0)
if kind in ("cmp", "not", "const", "return"):
    if old not in before or (kind != "return" and before[col:col + len(old)] != old):
        stale()
    if kind == "return":
        col = before.index(old)
    lines[line] = before[:col] + new + before[col + len(old):]
    shown = f"- {before.strip()}  + {lines[line].strip()}"
elif kind in ("call", "store"):
    if before.strip() != old.strip():
        stale()
    lines[line] = ""
    shown = f"- {before.strip()}"
elif kind == "swap":
    if before.strip() != old.strip() or lines[line + 1].strip() != new.strip():
        stale()
    lines[line], lines[line + 1] = lines[line + 1], lines[line]
    shown = f"swap: {before.strip()}  <->  {lines[line].strip()}"
open(path, "w").write("\n".join(lines))
print(shown)
PY
}

if [ -n "${MUTANTS_ONLY:-}" ]; then
  awk -F'\t' -v only=" $MUTANTS_ONLY " 'index(only, " " $1 " ")' "$plan" >"$plan.only"
  mv "$plan.only" "$plan"
fi

results=$run_dir/results.tsv
: >"$results"
total=$(wc -l <"$plan")
flex_say "running $total changes, ${limit} s each at most (logs: $run_dir)"
while IFS=$'\t' read -r id file line kind col old new; do
  cp "$src/$file" "$run_dir/original"
  shown=$(apply_change "$src/$file" "$line" "$kind" "$col" "$old" "$new")
  read -r -a progs <<<"$(tests_for "$file")"
  log=$run_dir/$id.log
  start=$SECONDS
  outcome=missed
  if [ "$shown" = stale ]; then
    outcome=stale
    shown="$kind of line $line no longer found"
  elif ! timeout "$limit" nice cmake --build "$bld" -j "$FLEX_JOBS" --target "${progs[@]}" >"$log" 2>&1; then
    outcome=unbuilt
  else
    for p in "${progs[@]}"; do
      left=$((limit - (SECONDS - start)))
      if [ "$left" -le 0 ]; then
        outcome=timeout
        break
      fi
      timeout "$left" nice "$(binary_of "$p")" --gtest_fail_fast --gtest_brief=1 >>"$log" 2>&1
      rc=$?
      if [ $rc -eq 124 ]; then
        outcome=timeout
        break
      elif [ $rc -ne 0 ]; then
        outcome=caught
        break
      fi
    done
  fi
  cp "$run_dir/original" "$src/$file"
  echo "$file" >>"$root/touched"
  printf '%s\t%s\t%s\t%s\t%s\n' "$id" "$file" "$line" "$outcome" "$shown" >>"$results"
  printf '%3s/%s %-8s %s:%s %s (%ss)\n' "$id" "$total" "$outcome" "$file" "$line" "$shown" \
    "$((SECONDS - start))"
  [ "$outcome" = caught ] && [ "${MUTANTS_KEEP:-1}" = 0 ] && rm -f "$log"
done <"$plan"

flex_say "results"
printf '%-32s %6s %7s %7s %9s %8s\n' file tried caught missed timed_out unbuilt
# Stale changes (MUTANTS_PLAN) count as not built.
awk -F'\t' '
  { if ($4 == "stale") $4 = "unbuilt"
    if (!($2 in tried)) order[++k] = $2; tried[$2]++; n[$2, $4]++ }
  END {
    for (i = 1; i <= k; i++) {
      f = order[i]
      printf "%-32s %6d %7d %7d %9d %8d\n", f, tried[f] - n[f, "unbuilt"], n[f, "caught"],
        n[f, "missed"], n[f, "timeout"], n[f, "unbuilt"]
      T += tried[f] - n[f, "unbuilt"]; C += n[f, "caught"]; M += n[f, "missed"]
      O += n[f, "timeout"]; U += n[f, "unbuilt"]
    }
    printf "%-32s %6d %7d %7d %9d %8d\n", "all", T, C, M, O, U
    if (T > 0) printf "caught or timed out: %.1f %% of %d built changes\n", 100 * (C + O) / T, T
  }' "$results"
echo
echo "missed:"
awk -F'\t' '$4 == "missed" { printf "  %s:%s %s\n", $2, $3, $5 }' "$results"
