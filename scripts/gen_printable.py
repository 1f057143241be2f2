#!/usr/bin/env python3
"""Writes src/base/printable_ranges.inc: the code points above U+00A0 that %q leaves unchanged
(letters, marks, numbers, punctuation and symbols of the Unicode database Python carries), as
sorted inclusive ranges. Everything else there (separators, controls, format characters,
surrogates, private use, unassigned code points) is escaped.

Usage: scripts/gen_printable.py > src/base/printable_ranges.inc
"""
import sys
import unicodedata


def printable(cp):
    return unicodedata.category(chr(cp))[0] in "LMNPS"


def main():
    ranges = []
    start = None
    for cp in range(0xA0, 0x110000):
        if printable(cp):
            if start is None:
                start = cp
        elif start is not None:
            ranges.append((start, cp - 1))
            start = None
    if start is not None:
        ranges.append((start, 0x10FFFF))
    out = sys.stdout
    out.write("// Made by scripts/gen_printable.py from Unicode %s; do not edit.\n"
              % unicodedata.unidata_version)
    out.write("// Printable code points above U+00A0, as sorted inclusive ranges.\n")
    for i in range(0, len(ranges), 4):
        out.write(" ".join("{0x%04X, 0x%04X}," % r for r in ranges[i:i + 4]) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
