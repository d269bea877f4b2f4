#!/usr/bin/env python3
"""Reads the settings dialog template (RT_DIALOG 101) out of a built serial
driver DLL and compares every byte-level field with the expected layout.

usage: dialog_resource.py DLL vorno|kelba   (exit 0 when it matches)
       dialog_resource.py --dump DLL        (prints the template)
"""
import struct
import sys

WS_POPUP, WS_CHILD, WS_VISIBLE = 0x80000000, 0x40000000, 0x10000000
WS_CAPTION, WS_BORDER, WS_VSCROLL = 0x00C00000, 0x00800000, 0x00200000
WS_SYSMENU, WS_GROUP, WS_TABSTOP = 0x00080000, 0x00020000, 0x00010000
DS_SETFONT, DS_MODALFRAME = 0x40, 0x80
BS_PUSHBUTTON, BS_DEFPUSHBUTTON = 0, 1
SS_LEFT, SS_RIGHT, SS_LEFTNOWORDWRAP = 0, 2, 0xC
CBS_DROPDOWNLIST = 3
ES_LEFT, ES_NUMBER = 0, 0x2000
WS_EX_RIGHT = 0x1000
BUTTON, EDIT, STATIC, COMBOBOX = 0x80, 0x81, 0x82, 0x85
CHILD = WS_CHILD | WS_VISIBLE
COMBO = CHILD | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP
LABEL = CHILD | SS_RIGHT | WS_GROUP
NONE = 0xFFFFFFFF


def expected(model):
    version = {"vorno": ("Vorno.DLL v1.0a", 65), "kelba": ("Kelba.DLL v1.0a", 66)}[model]
    return {
        "style": WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
        "exstyle": 0, "help": 0, "rect": (0, 0, 239, 105),
        "menu": "", "class": "", "title": "Dialog",
        "font": (8, 400, 0, 1, "MS Sans Serif"),
        "items": [
            (1, BUTTON, CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, (185, 63, 50, 14), "OK"),
            (2, BUTTON, CHILD | BS_PUSHBUTTON | WS_TABSTOP, 0, (125, 63, 50, 14), "Cancel"),
            (NONE, STATIC, LABEL, WS_EX_RIGHT, (18, 16, 13, 8), "Port"),
            (1005, COMBOBOX, COMBO, 0, (46, 13, 39, 50), ""),
            (NONE, STATIC, LABEL, 0, (2, 35, 29, 8), "Baudrate"),
            (1006, COMBOBOX, COMBO, 0, (37, 32, 48, 40), ""),
            (NONE, STATIC, LABEL, 0, (12, 54, 19, 8), "Mode"),
            (1007, COMBOBOX, COMBO, 0, (37, 51, 48, 38), ""),
            (NONE, STATIC, LABEL, 0, (107, 14, 23, 8), "Bitrate"),
            (1008, COMBOBOX, COMBO, 0, (137, 12, 48, 48), ""),
            (NONE, STATIC, LABEL, 0, (103, 34, 27, 8), "TXDelay"),
            (1009, EDIT, CHILD | ES_LEFT | ES_NUMBER | WS_BORDER | WS_TABSTOP, 0,
             (137, 32, 16, 12), ""),
            (NONE, STATIC, CHILD | SS_LEFT | WS_GROUP, 0, (161, 34, 22, 8), "x 10ms"),
            (NONE, STATIC, CHILD | SS_LEFTNOWORDWRAP | WS_GROUP, 0, (5, 82, version[1], 8),
             version[0]),
            (NONE, STATIC, CHILD | SS_LEFTNOWORDWRAP | WS_GROUP, 0, (5, 90, 215, 8), "Morvanta"),
        ],
    }


def rsrc_entry(pe, want_type, want_name):
    """Answers (language, bytes) of the resource want_type/want_name."""
    e_lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
    nsections, opt_size = struct.unpack_from("<6xH12xH", pe, e_lfanew)
    sec = e_lfanew + 24 + opt_size
    for i in range(nsections):
        name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", pe, sec + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        raise SystemExit("no .rsrc section")

    def entries(off):
        named, ids = struct.unpack_from("<12xHH", pe, rawptr + off)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", pe, rawptr + off + 16 + 8 * k)
            yield ident, target

    def find(off, ident):
        for i_, t in entries(off):
            if i_ == ident:
                return t & 0x7FFFFFFF
        raise SystemExit("resource %r not found" % ident)

    names = find(0, want_type)
    langs = find(names, want_name)
    lang, data = next(entries(langs))
    rva, size = struct.unpack_from("<II", pe, rawptr + data)
    start = rawptr + rva - va
    return lang, pe[start:start + size]


def parse(t):
    pos = 0

    def u16():
        nonlocal pos
        v = struct.unpack_from("<H", t, pos)[0]
        pos += 2
        return v

    def u32():
        nonlocal pos
        v = struct.unpack_from("<I", t, pos)[0]
        pos += 4
        return v

    def sz_or_ord():
        nonlocal pos
        first = struct.unpack_from("<H", t, pos)[0]
        if first == 0xFFFF:
            pos += 2
            return u16()
        end = pos
        while struct.unpack_from("<H", t, end)[0] != 0:
            end += 2
        s = t[pos:end].decode("utf-16-le")
        pos = end + 2
        return s

    ver, sig = u16(), u16()
    assert (ver, sig) == (1, 0xFFFF), "not an extended dialog template"
    d = {"help": u32(), "exstyle": u32(), "style": u32()}
    count = u16()
    d["rect"] = struct.unpack_from("<hhhh", t, pos)
    pos += 8
    d["menu"], d["class"], d["title"] = sz_or_ord(), sz_or_ord(), sz_or_ord()
    point, weight = u16(), u16()
    italic, charset = t[pos], t[pos + 1]
    pos += 2
    d["font"] = (point, weight, italic, charset, sz_or_ord())
    d["items"] = []
    for _ in range(count):
        pos = (pos + 3) & ~3
        u32()  # help id
        ex, style = u32(), u32()
        rect = struct.unpack_from("<hhhh", t, pos)
        pos += 8
        ident = u32()
        cls, text = sz_or_ord(), sz_or_ord()
        extra = u16()
        pos += extra
        d["items"].append((ident, cls, style, ex, rect, text))
    return d


def main(argv):
    if argv[1] == "--dump":
        lang, t = rsrc_entry(open(argv[2], "rb").read(), 5, 101)
        d = parse(t)
        print("language", lang)
        for k, v in d.items():
            if k != "items":
                print(k, v)
        for item in d["items"]:
            print("  id %#x class %r style %#010x ex %#x rect %r text %r" % item)
        return 0
    lang, t = rsrc_entry(open(argv[1], "rb").read(), 5, 101)
    want = expected(argv[2])
    got = parse(t)
    bad = []
    if lang != 1031:
        bad.append("language %d, want 1031" % lang)
    for key in want:
        if key == "items":
            continue
        if got[key] != want[key]:
            bad.append("%s: %r, want %r" % (key, got[key], want[key]))
    if len(got["items"]) != len(want["items"]):
        bad.append("%d controls, want %d" % (len(got["items"]), len(want["items"])))
    for n, (g, w) in enumerate(zip(got["items"], want["items"]), 1):
        if g != w:
            bad.append("control %d: %r, want %r" % (n, g, w))
    for line in bad:
        print(line)
    print("dialog template %s: %s" % (argv[2], "matches" if not bad else "DIFFERS"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
