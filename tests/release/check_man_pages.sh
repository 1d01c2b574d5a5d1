#!/usr/bin/env bash
# The man pages render without a single groff warning, each tool's page
# documents every option that its --help lists, and the device table's page
# names every column the reference server's loader knows.
#   check_man_pages.sh MAN_DIR PROBE DIRSERVER
set -uo pipefail
mandir=$1 probe=$2 dirserver=$3
fail=0
for page in "$mandir/tavrin.1" "$mandir/tavrin-dirserver.1" "$mandir/tavrin-devices.5"; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1)
  if [ $? -ne 0 ] || [ -n "$warnings" ]; then
    echo "FAIL $page: groff -man -ww reports:"
    echo "$warnings"
    fail=1
  fi
  # man(1) on the page itself, as a user reads it.
  if ! err=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || [ -n "$err" ]; then
    echo "FAIL $page: man -l: $err"
    fail=1
  fi
done

# check_options TOOL PAGE: every --option in the tool's help is in the page.
check_options() {
  local tool=$1 page=$2 opt missing=()
  local help
  help=$("$tool" --help 2>&1)
  for opt in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    local roff=${opt//-/\\-}
    grep -qF -- "$roff" "$page" || missing+=("$opt")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL $page does not document: ${missing[*]}"
    fail=1
  fi
}
# The columns are the ones a refused header lists: a three-column table is
# told every column it lacks.
columns=$(printf 'name,id,address\n' >"${TMPDIR:-/tmp}/tavrin-man-$$.csv" &&
  "$dirserver" --port 0 --devices "${TMPDIR:-/tmp}/tavrin-man-$$.csv" 2>&1 | sed -n 's/.*lacks the columns \(.*\), which.*/\1/p')
rm -f "${TMPDIR:-/tmp}/tavrin-man-$$.csv"
[ -n "$columns" ] || { echo "FAIL the dirserver did not list the missing columns of a three-column table"; fail=1; }
for column in name id address ${columns//,/}; do
  # A column's tag line in the COLUMNS section names it (in bold).
  sed -n '/^\.SH COLUMNS/,/^\.SH /p' "$mandir/tavrin-devices.5" | grep -A1 '^\.TP' | grep -v '^\.TP' |
    sed 's/\\//g' | grep -qw -- "$column" || { echo "FAIL tavrin-devices(5) does not describe the column $column"; fail=1; }
done
check_options "$probe" "$mandir/tavrin.1"
check_options "$dirserver" "$mandir/tavrin-dirserver.1"
[ $fail -eq 0 ] && echo "man pages: render cleanly and document every option of --help"
exit $fail
