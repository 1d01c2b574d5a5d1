#!/usr/bin/env bash
# Every path that a package's README names exists in the package: the
# README of the Windows zip names paths relative to the zip's folder (bin/,
# lib/, include/, share/, debug/, or behind <zip>/; backslashes read as
# slashes), the Debian
# packages' README absolute ones (/usr/...).
#
#   check_readme_paths.sh README ROOT
#
# ROOT is the unpacked package: the zip's top folder, or a folder the .deb
# files were extracted into. Prints each path checked; exits 1 when one is
# missing or the README names none.
set -uo pipefail
readme=$1 root=$2
paths=$(tr '\\' '/' <"$readme" | sed 's#<zip>/# #g' |
  grep -oP '(?<![A-Za-z0-9_.+/-])(/usr/[A-Za-z0-9_.+/-]+|(bin|lib|include|share|debug)/[A-Za-z0-9_.+/-]*)' |
  sed -E 's/[.]+$//; s|/+$||' | sort -u)
n=0 missing=0
while read -r path; do
  [ -n "$path" ] || continue
  n=$((n + 1))
  if [ -e "$root/${path#/}" ]; then
    echo "   named and there: $path"
  else
    echo "FAIL $(basename "$readme") names $path, which the package does not hold"
    missing=1
  fi
done <<<"$paths"
[ "$n" -gt 0 ] || { echo "FAIL $(basename "$readme") names no path at all"; exit 1; }
[ "$missing" = 0 ] && echo "PASS every one of the $n paths $(basename "$readme") names is in the package"
exit "$missing"
