#!/usr/bin/env python3
"""Writes a C program that prints the ABI facts of the public header, one line
each, for the ABI check (scripts/abi-check.sh):

    record NvsDnsInfo size 516 align 4
    field NvsDnsInfo.szId offset 132 size 64
    const TAVRIN_ERR_TIMEOUT 302

The records and their fields are read from the header's typedef structs, the
constants from its TAVRIN_* defines (the version numbers aside), so a record
or constant added to the header is covered without editing a list; the
compiler of each platform then gives the sizes, offsets and values.

    layout_gen.py HEADER OUTPUT.c
"""
import re
import sys


def main():
    header, output = sys.argv[1], sys.argv[2]
    with open(header, encoding="utf-8") as f:
        text = f.read()
    code = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    records = re.findall(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*\1\s*;", code, flags=re.S)
    if not records:
        sys.exit(f"{header}: no typedef struct found")
    consts = re.findall(r"^#define\s+(TAVRIN_\w+)\s+\(?\s*-?\d+\s*\)?\s*$", code, flags=re.M)
    consts = [c for c in consts if not c.startswith("TAVRIN_VERSION_")]

    lines = [
        "/* Written by abi/layout_gen.py from tavrin.h; do not edit. */",
        "#include <tavrin/tavrin.h>",
        "#include <stddef.h>",
        "#include <stdio.h>",
        # The padding after a char in front of a T is T's alignment, less one:
        # sizeof(struct { char; T; }) is sizeof(T) plus the alignment. (A type
        # defined inside offsetof is an extension that clang warns of.)
        "#define ALIGN(t) (sizeof(struct { char c; t m; }) - sizeof(t))",
        "int main(void) {",
    ]
    for name, body in records:
        lines.append(f'    printf("record {name} size %u align %u\\n", (unsigned)sizeof({name}), (unsigned)ALIGN({name}));')
        fields = re.findall(r"\b(\w+)\s*(\[\s*\d+\s*\])?\s*;", body)
        if not fields:
            sys.exit(f"{header}: record {name} has no fields")
        for field, _ in fields:
            lines.append(f'    printf("field {name}.{field} offset %u size %u\\n", '
                         f'(unsigned)offsetof({name}, {field}), (unsigned)sizeof((({name}*)0)->{field}));')
    for c in consts:
        lines.append(f'    printf("const {c} %ld\\n", (long)({c}));')
    lines += ["    return 0;", "}", ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
