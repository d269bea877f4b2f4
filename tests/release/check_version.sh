#!/bin/bash
# check_version.sh READER BINARY VERSION DESCRIPTION PRODUCT
# Reads BINARY's version resource under Wine with GetFileVersionInfoA and
# VerQueryValueA and compares it with the project's version (x.y.z) and the
# names the build gave it.
set -uo pipefail

reader=$1
binary=$2
version=$3
description=$4
product=$5
file=$(basename "$binary")

# shellcheck source=../../scripts/lib/common.sh
source "$(dirname "$0")/../../scripts/lib/common.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$FLEX_ROOT/scripts/lib/wine.sh"
# shellcheck source=../../scripts/lib/checks.sh
source "$FLEX_ROOT/scripts/lib/checks.sh"
check_context=$file

wine_env_start || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rc=0
wine_run 60 "$work/out" "$reader" "$(wine_path "$binary")" || rc=$?
[ "$rc" -eq 0 ] || fail "version_reader exited with $rc"
load "$work/out"

case $file in
  *.exe) type=1 ;;
  *) type=2 ;;
esac
expect signature 0xFEEF04BD
expect file_version "$version.0"
expect product_version "$version.0"
expect file_type $type
expect translation 040904e4
expect FileVersion "$version"
expect ProductVersion "$version"
expect FileDescription "$description"
expect OriginalFilename "$file"
expect InternalName "${file%.*}"
expect ProductName "$product"

checks_end "$file: version $version, \"$description\"" "$work/out" "$work/out.err"
