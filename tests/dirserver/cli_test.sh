#!/bin/sh
# tavrin-dirserver on the command line: help, version, misuse, bad device
# files, the ready line with an ephemeral port, the wire view (with the probe,
# when given) and a clean stop on SIGTERM.
# Usage: cli_test.sh PATH-TO-tavrin-dirserver PATH-TO-devices.csv [PATH-TO-tavrin]
set -u
bin=$1
csv=$2
probe=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$bin" --help >"$tmp/help" 2>&1 || fail "--help exits $?"
for opt in --drop-every --serve-version --max-clients --wire --wire-hex --version; do
  grep -q -- "$opt" "$tmp/help" || fail "--help does not list $opt"
done
"$bin" --version >"$tmp/version" 2>&1 || fail "--version exits $?"
grep -Eq '^tavrin-dirserver [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' "$tmp/version" || fail "--version prints: $(cat "$tmp/version")"

"$bin" --no-such-option >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "unknown option exits $rc, not 2"
"$bin" --port 70000 >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--port 70000 exits $rc, not 2"
"$bin" --port >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--port without value exits $rc, not 2"
"$bin" --devices "$csv" --generate 5 >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--devices with --generate exits $rc, not 2"
for bad in "--max-clients 0" "--max-clients x" "--serve-version"; do
  # shellcheck disable=SC2086
  "$bin" $bad >/dev/null 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "$bad exits $rc, not 2"
done

"$bin" --port 0 --devices "$tmp/missing.csv" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "missing device file exits $rc, not 1"
grep -q 'missing.csv' "$tmp/err" || fail "the error does not name the file"
{ head -n 3 "$csv" | tail -n 1; printf 'cam,,,,,,,,,,,,,,,,,\n'; } >"$tmp/bad.csv"
"$bin" --port 0 --devices "$tmp/bad.csv" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "bad device file exits $rc, not 1"
grep -q 'line 2' "$tmp/err" || fail "the error does not name the line: $(cat "$tmp/err")"
# A natural first table of three columns is refused at start with one line
# naming the file, the header's line and every column it lacks.
printf 'name,id,address\nCam-East,NVS-1001,10.1.2.3/8000\n' >"$tmp/three.csv"
"$bin" --port 0 --devices "$tmp/three.csv" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "a three-column table exits $rc, not 1"
want="tavrin-dirserver: $tmp/three.csv: line 1: the header lacks the columns info1, info2, info3, time, list0, list1, list2, list3, list4, list5, query0, query1, query2, connect_text, connect_number, which requests answer with (the format: tavrin-devices(5))"
[ "$(cat "$tmp/err")" = "$want" ] || fail "three-column table: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "a refused table still printed: $(cat "$tmp/out")"
# Files that are no device table are refused at once, named as what they are.
timeout 10 "$bin" --port 0 --devices /dev/zero >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "--devices /dev/zero exits $rc, not 1"
grep -q '^tavrin-dirserver: /dev/zero: not a regular file' "$tmp/err" || fail "/dev/zero: $(cat "$tmp/err")"
"$bin" --port 0 --devices "$tmp" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "--devices DIRECTORY exits $rc, not 1"
grep -q "$tmp: is a directory" "$tmp/err" || fail "directory: $(cat "$tmp/err")"
"$bin" --listen 300.1.1.1 --port 0 >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "bad listen address exits $rc, not 1"

# start_server NAME ARGS...: starts the server in the background with its
# stdout in $tmp/NAME.out and its stderr in $tmp/NAME.log (a file of its own
# each time: a reused one could still show the previous server's port), waits
# for its ready line and sets pid and port.
start_server() {
  name=$1
  shift
  "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.log" &
  pid=$!
  i=0
  while ! grep -q '^listening on 127\.0\.0\.1:[0-9][0-9]*$' "$tmp/$name.out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { kill $pid; fail "no ready line ($name): $(cat "$tmp/$name.out")"; }
    sleep 0.05
  done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/$name.out")
  [ "$port" -gt 0 ] || fail "port $port ($name)"
}

# Ready line, then SIGTERM.
start_server ready --port 0 --devices "$csv" --verbose
kill -TERM $pid
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "SIGTERM exit $rc, not 0"

# The wire view and the verbose lines name the probe's connection.
if [ -n "$probe" ]; then
  start_server wire --port 0 --serve-version "wire test 1" --verbose --wire-hex
  log=$tmp/wire.log
  "$probe" --server "127.0.0.1:$port" --binary version >"$tmp/probe" 2>&1 || fail "probe: $(cat "$tmp/probe")"
  grep -q 'wire test 1' "$tmp/probe" || fail "served version: $(cat "$tmp/probe")"
  kill -TERM $pid
  wait $pid
  client=$(sed -n 's/^conn 1 \(127\.0\.0\.1:[0-9]*\) opened$/\1/p' "$log")
  [ -n "$client" ] || fail "no opened line: $(cat "$log")"
  grep -q "^conn 1 $client record 205 -> 'wire test 1'$" "$log" || fail "no request line: $(cat "$log")"
  grep -q "^wire $client received record 176 bytes: magic 225, length 176, command 205 (version)" "$log" ||
    fail "no received unit: $(cat "$log")"
  grep -q "^wire $client sent record " "$log" || fail "no sent unit: $(cat "$log")"
  grep -q '^  0000  e1 00 00 00 b0 00 00 00  cd 00 00 00' "$log" || fail "no hex dump: $(cat "$log")"

  # An empty --serve-version is served as it is, not replaced by the default.
  start_server empty --port 0 --serve-version "" --verbose
  "$probe" --server "127.0.0.1:$port" --binary version >/dev/null 2>&1
  kill -TERM $pid
  wait $pid
  grep -q "record 205 -> ''$" "$tmp/empty.log" || fail "empty version: $(cat "$tmp/empty.log")"
fi

# SIGINT too.
start_server generate --port 0 --generate 100
kill -INT $pid
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "SIGINT exit $rc, not 0"
echo "ok"
