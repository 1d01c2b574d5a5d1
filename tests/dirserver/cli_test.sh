#!/bin/sh
# tavrin-dirserver on the command line: help, misuse, a bad device file, the
# ready line with an ephemeral port, and a clean stop on SIGTERM.
# Usage: cli_test.sh PATH-TO-tavrin-dirserver PATH-TO-devices.csv
set -u
bin=$1
csv=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$bin" --help >"$tmp/help" 2>&1 || fail "--help exits $?"
grep -q -- '--drop-every' "$tmp/help" || fail "--help does not list --drop-every"

"$bin" --no-such-option >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "unknown option exits $rc, not 2"
"$bin" --port 70000 >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--port 70000 exits $rc, not 2"
"$bin" --port >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--port without value exits $rc, not 2"
"$bin" --devices "$csv" --generate 5 >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "--devices with --generate exits $rc, not 2"

"$bin" --port 0 --devices "$tmp/missing.csv" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "missing device file exits $rc, not 1"
grep -q 'missing.csv' "$tmp/err" || fail "the error does not name the file"
printf 'name,id\ncam,\n' >"$tmp/bad.csv"
"$bin" --port 0 --devices "$tmp/bad.csv" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "bad device file exits $rc, not 1"
grep -q 'line 2' "$tmp/err" || fail "the error does not name the line: $(cat "$tmp/err")"
"$bin" --listen 300.1.1.1 --port 0 >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "bad listen address exits $rc, not 1"

# Ready line, then SIGTERM.
"$bin" --port 0 --devices "$csv" --verbose >"$tmp/out" 2>"$tmp/log" &
pid=$!
i=0
while ! grep -q '^listening on 127\.0\.0\.1:[0-9][0-9]*$' "$tmp/out" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 100 ] || { kill $pid; fail "no ready line: $(cat "$tmp/out")"; }
  sleep 0.05
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/out")
[ "$port" -gt 0 ] || fail "port $port"
kill -TERM $pid
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "SIGTERM exit $rc, not 0"

# SIGINT too.
"$bin" --port 0 --generate 100 >"$tmp/out2" 2>/dev/null &
pid=$!
i=0
while ! grep -q '^listening on ' "$tmp/out2" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 100 ] || { kill $pid; fail "no ready line (generate)"; }
  sleep 0.05
done
kill -INT $pid
wait $pid; rc=$?
[ $rc -eq 0 ] || fail "SIGINT exit $rc, not 0"
echo "ok"
