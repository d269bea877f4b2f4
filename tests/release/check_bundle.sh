#!/bin/bash
# check_bundle.sh CPACK BUILD_DIR VERSION OBJDUMP
# Makes the release bundle with CPack (into a directory of its own) and checks
# what an operator gets on unpacking it: exactly the four binaries, README.txt
# and SHA256SUMS; the checksums match; README.txt has Windows line ends and
# the guide's sections; each DLL passes the export/import table check.
set -uo pipefail

cpack=$1
build=$2
version=$3
objdump=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/checks.sh
source "$here/../../scripts/lib/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

name=flexnet-drivers-$version-win32
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
zip=$work/out/$name.zip
[ -f "$zip" ] || { ls "$work/out"; echo "FAIL: no $name.zip"; exit 1; }
unzip -q "$zip" -d "$work/unpacked" || { echo "FAIL: unzip"; exit 1; }

dir=$work/unpacked/$name
listing=$(cd "$work/unpacked" && find . -mindepth 1 | sort | tr '\n' ' ')
want=$(printf './%s ' "$name" "$name/Kelba.dll" "$name/Nubix.dll" "$name/README.txt" \
  "$name/SHA256SUMS" "$name/Vorno.dll" "$name/flexhost.exe")
[ "$listing" = "$want" ] || fail "bundle holds: $listing; expected: $want"

if [ -f "$dir/SHA256SUMS" ]; then
  listed=$(awk '{print $2}' "$dir/SHA256SUMS" | sort | tr '\n' ' ')
  [ "$listed" = "Kelba.dll Nubix.dll Vorno.dll flexhost.exe " ] || fail "SHA256SUMS lists: $listed"
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the binaries"
fi

guide=$dir/README.txt
if [ -f "$guide" ]; then
  lines=$(wc -l <"$guide")
  crlf=$(grep -c $'\r$' "$guide")
  if [ "$lines" -le 50 ] || [ "$crlf" != "$lines" ]; then
    fail "README.txt: $crlf of $lines lines end in CR LF"
  fi
  for s in "INSTALLING A DRIVER" "CHECKING AND REBUILDING A RELEASE" \
    "RUNNING THE DRIVERS UNDER WINE ON LINUX" "COMPATIBILITY" "Reading \"Debug\"" "Checking a station with flexhost" \
    "0x20060032" "$version"; do
    grep -qF "$s" "$guide" || fail "README.txt lacks \"$s\""
  done
  # Plain text: no Markdown pictures or code marks left.
  ! grep -nE '!\[|`' "$guide" || fail "README.txt has Markdown left (above)"
fi

for dll in Vorno Kelba Nubix; do
  "$here/../dll/check_pe_tables.sh" "$objdump" "$dir/$dll.dll" || fail "$dll.dll from the bundle"
done

checks_end "$name.zip: $(stat -c %s "$zip") bytes, the four binaries, README.txt, SHA256SUMS"
