#!/bin/bash
# check_pe_tables.sh [--program] OBJDUMP DLL [ALLOWLIST]
# Passes when DLL is a 32-bit PE library whose only export is flexnet_driver
# at ordinal 1, which imports nothing but the system DLLs the host machine
# always has, and from them, by name, only the functions on ALLOWLIST
# (default: xp_imports.txt beside this script). Every function that is not on
# it is named before the check fails.
# --program: DLL is a program that runs beside the drivers (flexhost.exe): no
# export is asked for, Winsock may be imported too, and ALLOWLIST (default
# xp_imports_programs.txt) adds to xp_imports.txt.
set -euo pipefail

program=0
if [ "$1" = --program ]; then
  program=1
  shift
fi
objdump=$1
dll=$2
here=$(dirname "$0")
name=$(basename "$dll")
allowed="kernel32.dll user32.dll advapi32.dll setupapi.dll msvcrt.dll"
if [ $program = 1 ]; then
  allowlist=${3:-$here/xp_imports_programs.txt}
  lists=("$here/xp_imports.txt" "$allowlist")
  allowed+=" ws2_32.dll"
else
  allowlist=${3:-$here/xp_imports.txt}
  lists=("$allowlist")
fi

fail() {
  echo "FAIL: $name: $*"
  exit 1
}

table=$("$objdump" -p "$dll") || fail "objdump cannot read it"

grep -q 'file format pei-i386' <<<"$table" || fail "not a 32-bit PE file"

# "[   0] +base[   1] 1630 Export RVA": one line per exported address; the
# number after +base is the ordinal.
if [ $program = 0 ]; then
  mapfile -t ordinals < <(sed -n 's/^[[:space:]]*\[ *[0-9]*\] +base\[ *\([0-9]*\)\].*/\1/p' <<<"$table")
  # "[Ordinal/Name Pointer] Table" is followed by one "[   0] name" line per
  # exported name, up to an empty line.
  mapfile -t names < <(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/{
  s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p
}' <<<"$table")

  [ ${#ordinals[@]} -gt 0 ] || fail "no export table"
  for n in "${names[@]}"; do
    [ "$n" = flexnet_driver ] || fail "unexpected export $n"
  done
  [ ${#names[@]} -eq 1 ] || fail "flexnet_driver is not exported by name"
  [ ${#ordinals[@]} -eq 1 ] || fail "${#ordinals[@]} exported addresses, expected 1"
  [ "${ordinals[0]}" = 1 ] || fail "flexnet_driver at ordinal ${ordinals[0]}, expected 1"
fi

mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$table")
[ ${#imports[@]} -gt 0 ] || fail "no imports found (objdump output not understood?)"
for dll_name in "${imports[@]}"; do
  lower=${dll_name,,}
  [[ " $allowed " == *" $lower "* ]] || fail "disallowed import $dll_name"
done

# The allow-list as "dll function" lines, DLL names in lower case.
for list in "${lists[@]}"; do
  [ -r "$list" ] || fail "cannot read the allow-list $list"
done
allowed_functions=$(sed -e 's/#.*//' "${lists[@]}" | awk 'NF == 2 { print tolower($1), $2 }')
# Under "DLL Name: X" objdump lists one "<vma> <hint> <name>" line per
# function, "<vma> <ordinal> <none>" for one imported by ordinal.
mapfile -t functions < <(sed -n '/^The Import Tables/,/^The .* Table\|^There is an export/p' <<<"$table" |
  awk '/DLL Name:/ { dll = $3 }
       dll != "" && /^\t[0-9a-f]+\t +[0-9]+ +[^ ]+$/ { print dll, $3, $2 }')
[ ${#functions[@]} -gt 0 ] || fail "no imported functions found (objdump output not understood?)"
rejected=0
for entry in "${functions[@]}"; do
  read -r lib fn number <<<"$entry"
  if [ "$fn" = "<none>" ]; then
    echo "FAIL: $name: $lib ordinal $number is imported by ordinal, not by name"
    rejected=$((rejected + 1))
  elif ! grep -qxF "${lib,,} $fn" <<<"$allowed_functions"; then
    echo "FAIL: $name: $lib $fn is not on the allow-list $(basename "$allowlist")"
    rejected=$((rejected + 1))
  fi
done
[ $rejected -eq 0 ] || fail "$rejected of ${#functions[@]} imported functions rejected"

[ $program = 1 ] && echo "ok: $name: imports ${imports[*]}; ${#functions[@]} functions, all on $(basename "$allowlist") or xp_imports.txt" && exit 0
echo "ok: $name: export flexnet_driver @1; imports ${imports[*]}; ${#functions[@]} functions, all on $(basename "$allowlist")"
