#!/usr/bin/env python3
"""A KISS-over-TCP client, as packet programs connect to a network TNC, for
the tests and benchmarks of flexhost serve. Results go to standard output as
name=value lines; the exit status is 0 when the run found what it expected.

  exchange  client 0 sends FRAMES AX.25 UI frames, one at a time, each after
            the last came back from the radio; every client must receive every
            frame: the frame itself (--expect echo, a modem that echoes) or a
            station's answer to it, with the same control, PID and text
            (--expect answer). --txdelay V sends a TXDELAY command first.
  soak      one client stays and exchanges frames as above while CYCLES other
            clients connect and leave: some at once, some after half a frame,
            some after garbage, some after a whole frame of their own.
  receive   one client counts stream frames (sequence number in the first four
            data bytes, little-endian, then bytes counting up from its low
            byte) for SECONDS and writes "SEQ WALL_US" per frame to --stamps;
            --trigger sends one frame first.
  raw       sends the bytes given in hex, then reads for a second.
"""
import argparse
import socket
import sys
import time

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def escape(data):
    out = bytearray()
    for b in data:
        if b == FEND:
            out += bytes((FESC, TFEND))
        elif b == FESC:
            out += bytes((FESC, TFESC))
        else:
            out.append(b)
    return bytes(out)


def kiss(command, data):
    return bytes((FEND, command)) + escape(data) + bytes((FEND,))


class Decoder:
    """Data frames for port 0, in order; anything else is an error here."""

    def __init__(self):
        self.buf = bytearray()
        self.in_frame = False
        self.esc = False
        self.frames = []
        self.errors = 0

    def feed(self, data):
        for b in data:
            if b == FEND:
                if self.in_frame and self.buf:
                    if self.buf[0] == 0x00:
                        self.frames.append(bytes(self.buf[1:]))
                    else:
                        self.errors += 1
                self.buf = bytearray()
                self.in_frame = True
                self.esc = False
            elif not self.in_frame:
                self.errors += 1
            elif self.esc:
                self.esc = False
                if b in (TFEND, TFESC):
                    self.buf.append(FEND if b == TFEND else FESC)
                else:
                    self.errors += 1
            elif b == FESC:
                self.esc = True
            else:
                self.buf.append(b)


def address(call, ssid, last, command):
    a = bytes((ord(c) << 1) for c in call.ljust(6))
    return a + bytes(((0x80 if command else 0) | 0x60 | ssid << 1 | (1 if last else 0),))


def ui_frame(seq, length):
    head = address("ECHO", 0, False, True) + address("N0CALL", 1, True, False) + b"\x03\xf0"
    text = b"serve %06d " % seq
    # Every byte value, FEND and FESC among them, so that escaping is tested.
    filler = bytes((seq + i) & 0xFF for i in range(max(0, length - len(head) - len(text))))
    return head + text + filler


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.d = Decoder()
        self.stamps = []
        self.closed = False

    def pump(self, wait):
        """Reads what is there within wait seconds; False once closed."""
        self.s.settimeout(wait)
        try:
            data = self.s.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        now = time.time_ns() // 1000
        before = len(self.d.frames)
        self.d.feed(data)
        self.stamps += [now] * (len(self.d.frames) - before)
        return True

    def send(self, data):
        self.s.sendall(data)

    def close(self):
        self.s.close()


def matches(expect, sent, got):
    if expect == "echo":
        return got == sent
    # The answer swaps the two addresses and keeps the rest.
    return len(got) == len(sent) and got[14:] == sent[14:] and got[0:6] == sent[7:13]


def exchange(args, clients, first_seq=0, side=None):
    """Client 0 sends; answers the frames each client received."""
    sender = clients[0]
    if args.txdelay is not None:
        sender.send(kiss(0x01, bytes((args.txdelay,))))
    sent = []
    rtts = []
    for i in range(args.frames):
        frame = ui_frame(first_seq + i, args.length)
        t0 = time.time()
        sender.send(kiss(0x00, frame))
        sent.append(frame)
        if side:
            side()
        deadline = time.time() + args.timeout
        while len(sender.d.frames) < len(sent) and time.time() < deadline:
            sender.pump(0.05)
            if side:
                side()
        if len(sender.d.frames) < len(sent):
            break
        rtts.append((time.time() - t0) * 1000)
    # Whatever the other clients still have on the way.
    deadline = time.time() + 2
    while time.time() < deadline and any(len(c.d.frames) < len(sent) for c in clients):
        for c in clients:
            c.pump(0.02)
    if rtts:
        print("rtt_min_ms=%.1f" % min(rtts))
        print("rtt_avg_ms=%.1f" % (sum(rtts) / len(rtts)))
        print("rtt_max_ms=%.1f" % max(rtts))
    return sent


def report_clients(args, clients, sent):
    ok = True
    print("sent=%d" % len(sent))
    for n, c in enumerate(clients):
        got = c.d.frames
        intact = sum(1 for s, g in zip(sent, got) if matches(args.expect, s, g))
        print("client%d.received=%d" % (n, len(got)))
        print("client%d.intact=%d" % (n, intact))
        print("client%d.errors=%d" % (n, c.d.errors))
        ok = ok and len(got) == len(sent) == args.frames and intact == len(sent) and not c.d.errors
    print("ok=%d" % ok)
    return ok


def cmd_exchange(args):
    clients = [Client(args.port) for _ in range(args.clients)]
    time.sleep(0.2)  # every client accepted before the first frame
    sent = exchange(args, clients)
    ok = report_clients(args, clients, sent)
    for c in clients:
        c.close()
    return ok


def cmd_soak(args):
    stayer = Client(args.port)
    cycle = [0]
    kinds = ["none", "half", "garbage", "whole"]

    def side():
        # One visitor per call, until CYCLES have come and gone.
        if cycle[0] >= args.cycles:
            return
        kind = kinds[cycle[0] % len(kinds)]
        v = socket.create_connection(("127.0.0.1", args.port), timeout=5)
        if kind == "half":
            v.sendall(kiss(0x00, ui_frame(900000 + cycle[0], 60))[:30])
        elif kind == "garbage":
            v.sendall(bytes(range(1, FEND)))
        elif kind == "whole":
            # To KISS port 5: another port's frame, ignored by the bridge.
            v.sendall(kiss(0x50, ui_frame(900000 + cycle[0], 60)))
        v.close()
        cycle[0] += 1

    time.sleep(0.2)
    sent = exchange(args, [stayer], side=side)
    while cycle[0] < args.cycles:
        side()
    print("cycles=%d" % cycle[0])
    ok = report_clients(args, [stayer], sent)
    stayer.close()
    return ok


def cmd_receive(args):
    c = Client(args.port)
    if args.trigger:
        # A modem that streams once it has heard a frame.
        c.send(kiss(0x00, ui_frame(0, 64)))
    end = time.time() + args.seconds
    while time.time() < end and not c.closed:
        c.pump(0.1)
    seqs = []
    bad = 0
    with open(args.stamps, "w") as f:
        for frame, at in zip(c.d.frames, c.stamps):
            if len(frame) < 4:
                bad += 1
                continue
            seq = int.from_bytes(frame[:4], "little")
            # The stream's bytes after the number count up from its low byte.
            want = bytes((seq + i) & 0xFF for i in range(4, len(frame)))
            if frame[4:] != want:
                bad += 1
            seqs.append(seq)
            f.write("%d %d\n" % (seq, at))
    print("received=%d" % len(c.d.frames))
    print("intact=%d" % (len(c.d.frames) - bad))
    print("changed=%d" % bad)
    print("errors=%d" % c.d.errors)
    print("first_seq=%s" % (seqs[0] if seqs else "-"))
    print("last_seq=%s" % (seqs[-1] if seqs else "-"))
    print("gaps=%d" % sum(1 for a, b in zip(seqs, seqs[1:]) if b != a + 1))
    c.close()
    return True


def cmd_raw(args):
    c = Client(args.port)
    c.send(bytes.fromhex(args.hex))
    end = time.time() + 1
    while time.time() < end and not c.closed:
        c.pump(0.1)
    print("closed=%d" % c.closed)
    print("received=%d" % len(c.d.frames))
    c.close()
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("command", choices=["exchange", "soak", "receive", "raw"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--frames", type=int, default=10)
    p.add_argument("--clients", type=int, default=2)
    p.add_argument("--length", type=int, default=64)
    p.add_argument("--expect", choices=["echo", "answer"], default="echo")
    p.add_argument("--txdelay", type=int)
    p.add_argument("--timeout", type=float, default=5)
    p.add_argument("--cycles", type=int, default=200)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--stamps", default="/dev/null")
    p.add_argument("--hex", default="")
    p.add_argument("--trigger", action="store_true")
    args = p.parse_args()
    run = {"exchange": cmd_exchange, "soak": cmd_soak, "receive": cmd_receive, "raw": cmd_raw}
    return 0 if run[args.command](args) else 1


if __name__ == "__main__":
    sys.exit(main())
