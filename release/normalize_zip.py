#!/usr/bin/env python3
"""Rewrites a zip so that its bytes depend on the files' contents and names
only: entries sorted by name, each with the same time, fixed permissions and
no extra fields. CPack's zip records the staging folder's order and each
file's change time (which no one can set), so two builds of the same commit
would differ there; Debian's strip-nondeterminism does the same to zips.

usage: normalize_zip.py ZIP SECONDS_SINCE_1970
"""
import os
import sys
import time
import zipfile


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, epoch = sys.argv[1], int(sys.argv[2])
    # Zip times are DOS times: from 1980, in two-second steps, no time zone.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as src:
        entries = [(i.filename, src.read(i.filename)) for i in src.infolist()]
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as out:
        for name, data in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the permissions below count
            info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(info, data, compresslevel=9)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
