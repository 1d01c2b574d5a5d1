#!/usr/bin/env bash
# The shared library exports exactly the expected functions (nothing leaks
# out, nothing goes missing), the public header declares exactly those, and
# the SONAME is libtavrin.so.3.
set -euo pipefail
lib=$1 expected=$2 header=$3
fail=0
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
want=$(sort -u "$expected")
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from $expected:"
  diff <(echo "$want") <(echo "$actual") || true
  fail=1
fi
declared=$(grep -oE 'TAVRIN_CALL +[A-Za-z_]+\(' "$header" | grep -v '\*' | sed -E 's/TAVRIN_CALL +//; s/\(//' | sort -u)
if [ "$declared" != "$want" ]; then
  echo "functions declared in $header differ from $expected:"
  diff <(echo "$want") <(echo "$declared") || true
  fail=1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$soname" != "libtavrin.so.3" ]; then
  echo "SONAME is '$soname', expected libtavrin.so.3"
  fail=1
fi
[ $fail -eq 0 ] && echo "exports: $(echo "$want" | wc -l) functions, SONAME $soname"
exit $fail
