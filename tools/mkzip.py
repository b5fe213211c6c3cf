#!/usr/bin/env python3
"""Writes a zip of the files named, in that order, at the archive's root,
with nothing in it that depends on when or where it is made: each entry
has the time given (seconds since 1970, UTC), DOS as the system that
made it, the archive attribute alone, no extra fields.

    mkzip.py OUT.zip SECONDS FILE...
"""
import os
import sys
import time
import zipfile


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    out, seconds, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    stamp = time.gmtime(seconds)[:6]
    with zipfile.ZipFile(out, "w") as archive:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), date_time=stamp)
            entry.create_system = 0  # MS-DOS: external_attr holds DOS attributes
            entry.external_attr = 0x20  # archive
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
