#!/usr/bin/env python3
"""The virtual modem against the KISS examples of the frame format: it must
decode them, note the TXDELAY parameter, drop what is broken, and answer
with the same bytes. usage: vmodem_selftest.py VMODEM"""
import os
import subprocess
import sys
import tempfile
import time
import tty

SMACK_ABC = bytes.fromhex("C080616263" "1157C0")
RMNC_ABC = bytes.fromhex("C020616263" "DBDD54C0")


def main(vmodem):
    link = os.path.join(tempfile.mkdtemp(), "com")
    failures = []
    for variant, frame in (("smack", SMACK_ABC), ("rmnc", RMNC_ABC)):
        m = subprocess.Popen([vmodem, "--link", link, "--variant", variant, "--answer",
                              "short,bad,echo"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        if not m.stdout.readline().startswith("ready"):
            failures.append("no ready line")
            break
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        # TXDELAY 192 goes out escaped; a frame with a spoilt check; one with
        # FESC followed by a wrong byte; then the example frame.
        bad = bytearray(frame)
        bad[-2] ^= 0x01
        os.write(fd, bytes.fromhex("C001DBDC") + bytes(bad) + bytes.fromhex("C080DB41C0") + frame)
        want = ["txdelay 192", "frame %s bad 3 616263" % variant, "drop bad-escape",
                "frame %s good 3 616263" % variant]
        got = [m.stdout.readline().strip() for _ in want]
        if got != want:
            failures.append("%s: events %r, want %r" % (variant, got, want))
        # Answer: a too-short frame (all 3 bytes here), a bad check, the echo.
        time.sleep(0.2)
        answer = os.read(fd, 4096)
        if not answer.endswith(frame) or answer.count(b"\xc0") < 6:
            failures.append("%s: answer %s" % (variant, answer.hex()))
        m.stdin.write("inject good 616263\nquit\n")
        m.stdin.flush()
        m.wait(timeout=5)
        os.close(fd)
    for f in failures:
        print("FAIL:", f)
    print("vmodem self-test:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
