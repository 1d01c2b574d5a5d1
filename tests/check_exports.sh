#!/usr/bin/env bash
# The shared library exports exactly the expected functions (nothing leaks
# out, nothing goes missing), the public header declares exactly those, and
# the SONAME is libtavrin.so.3. With a fourth argument, the static library
# libtavrin.a defines the same C functions and otherwise only names inside the
# tavrin namespace (weak template copies aside), so that a host linking it
# statically meets no other name of the library's. With a fifth argument
# "no-seams" (a build without TAVRIN_TEST_SEAMS, as the packages are), neither
# library holds any of the test seams' functions, not even as a local name.
set -euo pipefail
lib=$1 expected=$2 header=$3 static=${4:-} seams=${5:-}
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
if [ "$seams" = no-seams ]; then
  for image in "$lib" $static; do
    planted=$(nm -C "$image" 2>/dev/null | grep -E 'SetSendSeam|RecvWaitFault' || true)
    if [ -n "$planted" ]; then
      echo "$image holds test seams:"
      echo "$planted"
      fail=1
    fi
  done
fi
[ $fail -eq 0 ] && echo "exports: $(echo "$want" | wc -l) functions, SONAME $soname"
exit $fail
