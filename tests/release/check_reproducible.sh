#!/bin/bash
# check_reproducible.sh SOURCE OBJDUMP VERSION
# Builds the deliverables twice with the win32 preset's settings, from two
# copies of the source in different folders (one build folder inside its
# source, as the preset puts it, one outside), one after the other, and
# compares: the DLLs, flexhost.exe, SHA256SUMS, README.txt and the zip must be
# byte for byte the same. Then looks into the binaries for what makes builds
# differ: a link time stamp in the PE headers, the export table or the
# resources, or a folder name of either build.
set -uo pipefail

source_dir=$1
objdump=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/checks.sh
source "$here/../../scripts/lib/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${FLEX_JOBS:-$(nproc)}
name=flexnet-drivers-$version-win32

# The files of the tree as it is now, committed or not, without build output.
copy_source() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z -c -o --exclude-standard) |
      (cd "$source_dir" && xargs -0 cp --parents -t "$1")
  else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | (cd "$1" && tar -xf -)
  fi
}

# Both bundles take the time of the commit under test, as a release would.
# The compiler and linker must not need it (ld would take it for the PE time
# stamp): they run without it.
epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) || epoch=1767225600
unset SOURCE_DATE_EPOCH

# build SRC BUILD: the deliverables and the bundle; the results go to BUILD/out.
build() {
  local src=$1 dir=$2 t0=$SECONDS
  {
    (cd "$src" && cmake --preset win32 -B "$dir") &&
      cmake --build "$dir" -j "$jobs" --target Vorno Kelba Nubix flexhost bundle_files &&
      (cd "$dir" && SOURCE_DATE_EPOCH=$epoch cpack -B "$dir/package")
  } >"$dir.log" 2>&1 || { tail -n 40 "$dir.log"; echo "FAIL: the build in $dir"; exit 1; }
  mkdir -p "$dir/out"
  cp "$dir/serial/Vorno.dll" "$dir/serial/Kelba.dll" "$dir/usb/Nubix.dll" \
    "$dir/tools/flexhost/flexhost.exe" "$dir/release/bundle/SHA256SUMS" \
    "$dir/release/bundle/README.txt" "$dir/package/$name.zip" "$dir/out/" ||
    { echo "FAIL: a deliverable is missing in $dir"; exit 1; }
  echo "built in $dir: $((SECONDS - t0)) s"
}

one_src=$work/a/src
two_src=$work/second-checkout/flexnet-drivers
one=$one_src/build/win32
two=$work/elsewhere/b-build
copy_source "$one_src"
copy_source "$two_src"
mkdir -p "$(dirname "$one")" "$(dirname "$two")"
build "$one_src" "$one"
# Whole seconds apart at least, whatever the machine's speed.
sleep 1
build "$two_src" "$two"

for f in Vorno.dll Kelba.dll Nubix.dll flexhost.exe SHA256SUMS README.txt "$name.zip"; do
  a=$(sha256sum <"$one/out/$f" | cut -d' ' -f1)
  b=$(sha256sum <"$two/out/$f" | cut -d' ' -f1)
  if [ "$a" = "$b" ]; then
    echo "same: $f $a"
  else
    fail "$f differs: $a and $b"
    cmp -l "$one/out/$f" "$two/out/$f" | head -n 5
  fi
done

for f in Vorno.dll Kelba.dll Nubix.dll flexhost.exe; do
  bin=$two/out/$f
  headers=$("$objdump" -p "$bin")
  grep -q '^Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970' <<<"$headers" ||
    fail "$f: PE header time stamp: $(grep '^Time/Date' <<<"$headers")"
  stamps=$(grep -E '^Time/Date stamp|Time: ' <<<"$headers" | grep -vE 'stamp[[:space:]]+0$|Time: 00000000')
  [ -z "$stamps" ] || fail "$f: time stamps in the export table or resources: $stamps"
  # Either build's folders, or the copies of the source they came from.
  for p in "$work" "$one_src" "$two_src" "$one" "$two" a/src second-checkout b-build; do
    if grep -qaF "$p" "$bin"; then fail "$f: holds the path $p"; fi
  done
done

checks_end "two builds in different folders gave the same bytes (the zip's time $epoch)"
