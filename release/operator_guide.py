#!/usr/bin/env python3
"""Writes the bundle's README.txt from sections of README.md, so that the
operator guide in the bundle is the README's own text, not a copy that drifts.

usage: operator_guide.py README.md OUT VERSION HEADING...

Each HEADING names a "## " section of README.md; it is taken with its "### "
subsections. The text is Markdown made plain: no pictures, no code marks,
headings underlined, Windows line ends (Notepad on XP shows nothing else).
"""
import os
import re
import sys


def sections(lines):
    """The lines before the first "## " heading, and each "## " section."""
    found, current, intro = {}, None, []
    for line in lines:
        if line.startswith("## "):
            current = line[3:].strip()
            found[current] = []
        elif current is None:
            intro.append(line)
        else:
            found[current].append(line)
    return intro, found


def plain(line):
    if re.match(r"^\s*!\[[^\]]*\]\([^)]*\)\s*$", line):
        return None  # a picture: README.md shows it, a text file cannot
    line = re.sub(r"\*\*([^*]+)\*\*", r"\1", line)
    line = re.sub(r"`([^`]+)`", r"\1", line)
    line = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", line)
    return line


def heading(text, mark):
    return [text, mark * len(text)]


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    source, out, version, wanted = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with open(source, encoding="utf-8") as f:
        intro, found = sections(f.read().splitlines())
    missing = [h for h in wanted if h not in found]
    if missing:
        sys.exit("%s has no section %s" % (source, ", ".join('"## %s"' % h for h in missing)))

    # The README's introduction speaks to developers; the guide starts with
    # the title and the version it belongs to.
    title = intro[0].lstrip("# ").strip() if intro and intro[0].startswith("# ") else "FlexNet"
    text = heading("%s %s: operator guide" % (title, version), "=")
    body = []
    for h in wanted:
        body += [""] + ["## " + h] + found[h]
    for line in body:
        if line.startswith("### "):
            text += heading(plain(line[4:].strip()), "-")
        elif line.startswith("## "):
            text += heading(plain(line[3:].strip()).upper(), "=")
        else:
            p = plain(line)
            if p is not None:
                text.append(p.rstrip())
    # One blank line between blocks, none at the ends.
    squeezed = []
    for line in text:
        if line == "" and (not squeezed or squeezed[-1] == ""):
            continue
        squeezed.append(line)
    while squeezed and squeezed[-1] == "":
        squeezed.pop()
    # A fresh build folder may not have the bundle folder yet.
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write("\n".join(squeezed) + "\n")


if __name__ == "__main__":
    main()
