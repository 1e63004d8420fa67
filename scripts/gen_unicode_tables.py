#!/usr/bin/env python3
"""Generates pc-library/library/unicode_tables.inc from the Unicode Character Database.

The tables give the simple lower-case mapping (field 13 of UnicodeData.txt) and the
White_Space property (PropList.txt) for every code point, so that lower-casing and
trimming behave the same on every platform without a Unicode library.

  python3 scripts/gen_unicode_tables.py [UCD_FOLDER] [--check] [--output FILE]

UCD_FOLDER holds UnicodeData.txt and PropList.txt (default /usr/share/unicode, where
Debian's unicode-data package puts them). --check regenerates into memory and exits
with status 1 when the committed file differs, without writing anything.

The lower-case mapping is a two-stage table over blocks of 2**shift code points: an
index from block number to one of the distinct blocks, and the distinct blocks, whose
entries are indexes into a short list of deltas (lower-case minus code point). The
shift is the one that makes the tables smallest. Code points from the end of the last
block that holds a mapping on map to themselves and need no entry.
"""

import argparse
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_UCD = "/usr/share/unicode"
DEFAULT_OUTPUT = os.path.join(REPO, "pc-library", "library", "unicode_tables.inc")
MAX_CODE_POINT = 0x10FFFF


def fail(message):
    print(f"gen_unicode_tables: {message}", file=sys.stderr)
    sys.exit(1)


def read_lines(folder, name):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        fail(f"cannot read {path}: no such file")
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def parse_lower(lines):
    """Code point -> simple lower-case mapping, for the code points that have one."""
    lower = {}
    for n, line in enumerate(lines, 1):
        if not line.strip():
            continue
        fields = line.split(";")
        if len(fields) != 15:
            fail(f"UnicodeData.txt line {n}: expected 15 fields, got {len(fields)}")
        # Ranges (<..., First> / <..., Last>) never carry a case mapping, so only the
        # listed code points can have one.
        if fields[13]:
            cp, lo = int(fields[0], 16), int(fields[13], 16)
            if cp > MAX_CODE_POINT or lo > MAX_CODE_POINT:
                fail(f"UnicodeData.txt line {n}: code point out of range")
            if lo != cp:
                lower[cp] = lo
    if not lower:
        fail("UnicodeData.txt holds no lower-case mapping")
    return lower


PROP_LINE = re.compile(r"^([0-9A-F]{4,6})(?:\.\.([0-9A-F]{4,6}))?\s*;\s*(\w+)")


def parse_white_space(lines):
    """The White_Space ranges as sorted, merged (first, last) pairs."""
    ranges = []
    for line in lines:
        m = PROP_LINE.match(line)
        if m and m.group(3) == "White_Space":
            first = int(m.group(1), 16)
            ranges.append((first, int(m.group(2), 16) if m.group(2) else first))
    if not ranges:
        fail("PropList.txt holds no White_Space entry")
    ranges.sort()
    merged = [ranges[0]]
    for first, last in ranges[1:]:
        if first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def parse_version(lines):
    m = re.match(r"^# PropList-(\d+\.\d+\.\d+)\.txt", lines[0] if lines else "")
    if not m:
        fail("PropList.txt does not name its Unicode version on its first line")
    return m.group(1)


def build_lower(lower, shift):
    """(limit, deltas, index, blocks) for one block size."""
    size = 1 << shift
    limit = (max(lower) // size + 1) * size
    deltas = [0] + sorted({lo - cp for cp, lo in lower.items()})
    slot = {d: i for i, d in enumerate(deltas)}
    distinct = {}
    index, blocks = [], []
    for start in range(0, limit, size):
        block = tuple(slot[lower.get(cp, cp) - cp] for cp in range(start, start + size))
        if block not in distinct:
            distinct[block] = len(distinct)
            blocks.extend(block)
        index.append(distinct[block])
    return limit, deltas, index, blocks


def index_type(values):
    return "uint8_t" if max(values) <= 0xFF else "uint16_t"


def table_size(tables):
    _, deltas, index, blocks = tables
    return 4 * len(deltas) + len(index) * (1 if index_type(index) == "uint8_t" else 2) + len(blocks)


def rows(values, per_row, width):
    out = []
    for i in range(0, len(values), per_row):
        out.append("    " + " ".join(f"{v:>{width}}," for v in values[i:i + per_row]))
    return "\n".join(out)


def render(version, lower, white):
    candidates = {shift: build_lower(lower, shift) for shift in range(4, 10)}
    shift = min(candidates, key=lambda s: (table_size(candidates[s]), s))
    limit, deltas, index, blocks = candidates[shift]
    if len(deltas) > 0x100:
        fail("more than 256 distinct deltas: the block entries no longer fit one byte")
    white_rows = "\n".join(f"    {{0x{a:04X}, 0x{b:04X}}}," for a, b in white)
    return f"""\
// Generated by scripts/gen_unicode_tables.py from the Unicode Character Database
// {version} (UnicodeData.txt, PropList.txt); do not edit. Regenerate with
//   python3 scripts/gen_unicode_tables.py [UCD folder, default /usr/share/unicode]
// and compare with the committed copy with --check.
//
// Included by unicode_tables.h inside its namespace.

inline constexpr char kUnicodeVersion[] = "{version}";

// Simple lower-case mapping of code point cp below kLowerLimit (all others map to
// themselves): cp + kLowerDeltas[kLowerBlocks[(kLowerIndex[cp >> kLowerShift] <<
// kLowerShift) + (cp & kLowerMask)]]. {len(lower)} code points have a mapping.
inline constexpr unsigned kLowerShift = {shift};
inline constexpr char32_t kLowerMask = (char32_t{{1}} << kLowerShift) - 1;
inline constexpr char32_t kLowerLimit = 0x{limit:05X};

inline constexpr int32_t kLowerDeltas[{len(deltas)}] = {{
{rows(deltas, 10, 6)}
}};

// The distinct block of each block of {1 << shift} code points.
inline constexpr {index_type(index)} kLowerIndex[{len(index)}] = {{
{rows(index, 20, 2)}
}};

// {len(blocks) >> shift} distinct blocks, {1 << shift} entries each: indexes into kLowerDeltas.
inline constexpr uint8_t kLowerBlocks[{len(blocks)}] = {{
{rows(blocks, 20, 2)}
}};

// White_Space: inclusive ranges of code points, ascending and not adjacent.
inline constexpr char32_t kWhiteSpace[{len(white)}][2] = {{
{white_rows}
}};
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ucd", nargs="?", default=DEFAULT_UCD, help="folder of the UCD files")
    parser.add_argument("--check", action="store_true", help="fail if the output file differs")
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="file to write or check")
    args = parser.parse_args()
    props = read_lines(args.ucd, "PropList.txt")
    text = render(parse_version(props), parse_lower(read_lines(args.ucd, "UnicodeData.txt")),
                  parse_white_space(props))
    if args.check:
        current = None
        if os.path.isfile(args.output):
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        if current != text:
            print(f"gen_unicode_tables: {args.output} differs from the tables generated from "
                  f"{args.ucd}; regenerate it", file=sys.stderr)
            return 1
        print(f"gen_unicode_tables: {args.output} is up to date")
        return 0
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(f"gen_unicode_tables: wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
