#!/usr/bin/env bash
# The man pages render without a single groff warning, and each documents
# every option that its tool's --help lists.
#   check_man_pages.sh MAN_DIR PROBE DIRSERVER
set -uo pipefail
mandir=$1 probe=$2 dirserver=$3
fail=0
for page in "$mandir/tavrin.1" "$mandir/tavrin-dirserver.1"; do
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
check_options "$probe" "$mandir/tavrin.1"
check_options "$dirserver" "$mandir/tavrin-dirserver.1"
[ $fail -eq 0 ] && echo "man pages: render cleanly and document every option of --help"
exit $fail
