#!/usr/bin/env python3
"""Runs doxygen and fails on any warning it wrote to its log but one: the
return value of an export is described in the export's text ("Returns ...",
"0, or -1 when ..."), not with @return, so "return type of member X is not
documented" is left out. Every other warning (an undocumented export,
parameter, record or field, a parameter name that does not exist, a markup
error) fails.

    run_doxygen.py DOXYGEN DOXYFILE WARNINGS_LOG
"""
import re
import subprocess
import sys

doxygen, doxyfile, log = sys.argv[1:4]
rc = subprocess.call([doxygen, doxyfile])
if rc != 0:
    sys.exit("doxygen failed (exit %d)" % rc)
with open(log, encoding="utf-8") as f:
    warnings = [l for l in f.read().splitlines() if l.strip()]
left = [w for w in warnings if not re.search(r"return type of member \w+ is not documented", w)]
if left:
    print("The API reference is incomplete (doxygen's warnings):", file=sys.stderr)
    for w in left:
        print("  " + w, file=sys.stderr)
    sys.exit(1)
