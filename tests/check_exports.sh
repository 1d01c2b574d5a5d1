#!/usr/bin/env bash
# The shared library exports exactly the expected functions (nothing leaks
# out, nothing goes missing), the public header declares exactly those, and
# the SONAME is libtavrin.so.3. With a fourth argument, the static library
# libtavrin.a defines the same C functions and otherwise only names inside the
# tavrin namespace (weak template copies aside), so that a host linking it
# statically meets no other name of the library's.
set -euo pipefail
lib=$1 expected=$2 header=$3 static=${4:-}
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
if [ -n "$static" ]; then
  strong=$(nm -g --defined-only "$static" | awk 'NF == 3 && $2 ~ /^[TDBR]$/ {print $3}' | sort -u)
  # A sanitizer build adds its own markers (__odr_asan.*, __asan_*): not ours.
  c_names=$(grep -v '^_Z' <<<"$strong" | grep -Ev '^__(odr_)?asan' || true)
  if [ "$c_names" != "$want" ]; then
    echo "C functions defined in $static differ from $expected:"
    diff <(echo "$want") <(echo "$c_names") || true
    fail=1
  fi
  others=$(grep '^_Z' <<<"$strong" | grep -Ev '^_Z(GV)?Z?(T[VIS])?N[KVRO]*6tavrin' || true)
  if [ -n "$others" ]; then
    echo "$static defines names outside the tavrin namespace:"
    c++filt <<<"$others"
    fail=1
  fi
fi
[ $fail -eq 0 ] && echo "exports: $(echo "$want" | wc -l) functions, SONAME $soname"
exit $fail
