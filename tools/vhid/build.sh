#!/bin/bash
# Builds the virtual HID device and its programs with the MinGW cross compiler.
#   tools/vhid/build.sh [OUTPUT_DIR]      (default: build/vhid/bin)
# Output: flexvhid.sys, flexvhid.inf, vhid_install.exe, vmodem.exe, hidprobe.exe.
set -eu
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
out=${1:-$root/build/vhid/bin}
mkdir -p "$out"

cc=i686-w64-mingw32-gcc
cflags=(-std=gnu11 -O2 -Wall -Wextra -Werror)

# The driver: a native-subsystem image whose entry point is DriverEntry; it
# links against the kernel's own exports only (libgcc for 64-bit division).
$cc "${cflags[@]}" -I/usr/share/mingw-w64/include/ddk -c "$src/vhid_driver.c" \
  -o "$out/vhid_driver.o"
$cc -shared -nostdlib -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 \
  -o "$out/flexvhid.sys" "$out/vhid_driver.o" -lhidclass -lntoskrnl -lhal -lgcc
rm -f "$out/vhid_driver.o"
cp "$src/flexvhid.inf" "$out/"

# Console programs, linked statically against libgcc so that they need only
# system DLLs inside the prefix.
$cc "${cflags[@]}" -static-libgcc -o "$out/vhid_install.exe" \
  "$src/vhid_install.c" "$src/vhid_setup.c" -lsetupapi -lnewdev
$cc "${cflags[@]}" -static-libgcc -o "$out/hidprobe.exe" "$src/hidprobe.c" -lhid -lsetupapi
$cc "${cflags[@]}" -static-libgcc -o "$out/vmodem.exe" \
  "$src/vmodem.c" "$src/modem_kiss.c" "$src/vhid_setup.c" -lsetupapi -lnewdev
