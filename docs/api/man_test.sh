#!/usr/bin/env bash
# The API reference's man3 pages: one per export of the header and per record,
# and tavrin(3); each renders without a groff warning, and man finds each by
# name in section 3.
#
#   man_test.sh MAN3_DIR HEADER
set -uo pipefail
dir=$1 header=$2
failed=0
names=$(grep -oE '^TAVRIN_API\b[^(]*\b[A-Za-z_]+\(' "$header" | sed -E 's/.*[^A-Za-z_]([A-Za-z_]+)\($/\1/')
names+=" "$(grep -oE '^\} *[A-Za-z]+; ' "$header" | sed -E 's/^\} *//; s/;.*//')
for name in tavrin $names; do
  page=$dir/$name.3
  if [ ! -f "$page" ]; then
    echo "FAIL no page $name(3)"
    failed=1
    continue
  fi
  warn=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warn" ] || { echo "FAIL $name(3): $warn"; failed=1; }
  # The NAME line says what the page is about, not only its kind.
  what=$(sed -n '/^\.SH NAME/{n;p;q}' "$page" | sed 's/^[^ ]* \\- //')
  case $what in
    "" | extension | "(extension)") echo "FAIL $name(3): the NAME line says only '$what'"; failed=1 ;;
  esac
  found=$(man -M "$(dirname "$dir")" -w 3 "$name" 2>/dev/null)
  [ "$found" = "$page" ] || { echo "FAIL man -w 3 $name: '$found'"; failed=1; }
done
MANWIDTH=80 man -M "$(dirname "$dir")" 3 Tavrin_GetList 2>/dev/null | grep -q '^PARAMETERS' ||
  { echo "FAIL man 3 Tavrin_GetList shows no PARAMETERS section"; failed=1; }
[ $failed = 0 ] && echo "man3 pages: $(ls "$dir" | wc -l), every export and record has one"
exit $failed
