#!/usr/bin/env python3
"""Writes pelko/src/unicode_tables.cpp from the Unicode Character Database.

Usage: python3 tools/gen_unicode_tables.py [UCD_DIR] [OUTPUT]

UCD_DIR defaults to /usr/share/unicode (Debian's unicode-data package) and
OUTPUT to pelko/src/unicode_tables.cpp next to this script's repository. The
generated file is committed, so the build never needs the database.

Each table is a sorted list of disjoint, non-adjacent inclusive ranges
(first, last) of code points:
  white_space      White_Space (PropList.txt)
  alphabetic       Alphabetic (DerivedCoreProperties.txt)
  numeric          general categories Nd, Nl, No
  literal_escape   general categories Cc, Cf, Co, Cn, or Grapheme_Extend
  debug_escape     literal_escape plus Zs other than U+0020, Zl, Zp
General categories come from UnicodeData.txt (with its <..., First>/<..., Last>
ranges); every code point it does not list is Cn. When
extracted/DerivedGeneralCategory.txt is present the derivation is checked
against it.
"""

import os
import re
import sys

MAX_CP = 0x10FFFF


def parse_ranges(path, wanted):
    """Code points listed with property `wanted` in a UCD property file."""
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, prop = (p.strip() for p in line.split(";")[:2])
            if prop != wanted:
                continue
            first, _, last = cps.partition("..")
            points.update(range(int(first, 16), int(last or first, 16) + 1))
    if not points:
        sys.exit(f"{path}: no code point has {wanted}")
    return points


def general_categories(path):
    """Map code point -> general category for every assigned code point."""
    cats = {}
    range_start = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                range_start = cp
                continue
            if name.endswith(", Last>"):
                if range_start is None:
                    sys.exit(f"{path}: range end {cp:04X} without a start")
                for c in range(range_start, cp + 1):
                    cats[c] = cat
                range_start = None
                continue
            cats[cp] = cat
    return cats


def check_against_derived(path, cats):
    derived = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, cat = (p.strip() for p in line.split(";")[:2])
            first, _, last = cps.partition("..")
            for c in range(int(first, 16), int(last or first, 16) + 1):
                derived[c] = cat
    for c in range(MAX_CP + 1):
        mine = cats.get(c, "Cn")
        theirs = derived.get(c, "Cn")
        if mine != theirs:
            sys.exit(f"U+{c:04X}: UnicodeData.txt gives {mine}, "
                     f"DerivedGeneralCategory.txt gives {theirs}")


def to_ranges(points):
    ranges = []
    for c in sorted(points):
        if ranges and ranges[-1][1] + 1 == c:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def unicode_version(ucd):
    with open(os.path.join(ucd, "DerivedCoreProperties.txt"), encoding="utf-8") as f:
        m = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        sys.exit("cannot read the Unicode version from DerivedCoreProperties.txt")
    return m.group(1)


def emit_table(out, name, ranges):
    out.append(f"const Range k{name}Ranges[] = {{")
    line = "   "
    for first, last in ranges:
        item = f" {{0x{first:X}, 0x{last:X}}},"
        if len(line) + len(item) > 80:
            out.append(line)
            line = "   "
        line += item
    out.append(line)
    out.append("};")
    out.append(f"const RangeTable k{name}{{k{name}Ranges, std::size(k{name}Ranges)}};")
    out.append("")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        root, "pelko", "src", "unicode_tables.cpp")

    version = unicode_version(ucd)
    cats = general_categories(os.path.join(ucd, "UnicodeData.txt"))
    derived = os.path.join(ucd, "extracted", "DerivedGeneralCategory.txt")
    if os.path.exists(derived):
        check_against_derived(derived, cats)

    def category(c):
        return cats.get(c, "Cn")

    white_space = parse_ranges(os.path.join(ucd, "PropList.txt"), "White_Space")
    core_props = os.path.join(ucd, "DerivedCoreProperties.txt")
    alphabetic = parse_ranges(core_props, "Alphabetic")
    grapheme_extend = parse_ranges(core_props, "Grapheme_Extend")

    numeric = set()
    literal_escape = set(grapheme_extend)
    separators = set()
    for c in range(MAX_CP + 1):
        cat = category(c)
        if cat in ("Nd", "Nl", "No"):
            numeric.add(c)
        elif cat in ("Cc", "Cf", "Co", "Cn"):
            literal_escape.add(c)
        elif cat in ("Zl", "Zp") or (cat == "Zs" and c != 0x20):
            separators.add(c)
    debug_escape = literal_escape | separators

    out = [
        "// Generated file: do not edit.",
        f"// Unicode Character Database version {version}.",
        "// Regenerate with: python3 tools/gen_unicode_tables.py /usr/share/unicode "
        "pelko/src/unicode_tables.cpp",
        "#include <iterator>",
        "",
        '#include "unicode.hpp"',
        "",
        "namespace pelko::core::unicode::detail {",
        "",
        f'const char kUnicodeVersion[] = "{version}";',
        "",
    ]
    emit_table(out, "WhiteSpace", to_ranges(white_space))
    emit_table(out, "Alphabetic", to_ranges(alphabetic))
    emit_table(out, "Numeric", to_ranges(numeric))
    emit_table(out, "LiteralEscape", to_ranges(literal_escape))
    emit_table(out, "DebugEscape", to_ranges(debug_escape))
    out.append("}  // namespace pelko::core::unicode::detail")

    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
