#!/bin/sh
# System calls per answered request and per log-on/log-off cycle, counted
# in strace -f traces of the client (the directory server runs in a process
# of its own), per thread. Two runs of different lengths are counted and their
# difference divided, so that start-up and clean-up drop out. Limits: 2 per
# request on the requesting thread (the send and one blocking receive), 22 per
# cycle on every thread; and with 32 connections open at once, no receive
# thread's stack is mapped anew for each log-on (the threads are kept for
# reuse).
# Usage: syscall_count_test.sh PROBE DIRSERVER. Exit 77 (skipped) without strace
# or when tracing is not permitted here.
set -u
PROBE=$1
SERVER=$2
command -v strace >/dev/null 2>&1 || { echo "strace is missing: skipped"; exit 77; }
strace -f -c -o /dev/null true 2>/dev/null || { echo "strace cannot trace here: skipped"; exit 77; }

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

"$SERVER" --listen 127.0.0.1 --port 0 --generate 10 >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
PORT=
i=0
while [ $i -lt 100 ] && [ -z "$PORT" ]; do
    PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$WORK/server.out")
    [ -n "$PORT" ] || sleep 0.05
    i=$((i + 1))
done
[ -n "$PORT" ] || { echo "FAIL: the directory server did not start"; exit 1; }

calls() { # KIND N: "ALL MAIN", the client's system calls on every thread and on its first
    strace -f -qq -o "$WORK/trace" "$PROBE" "$PORT" "$1" "$2" >/dev/null || { echo "FAIL: the probe failed ($1 $2)"; exit 1; }
    awk 'NR == 1 { main = $1 } /resumed>/ { next } $2 ~ /^(\+\+\+|---)/ { next }
        { all++; if ($1 == main) own++ } END { print all + 0, own + 0 }' "$WORK/trace"
}
STATUS=0
# A count can only grow with noise (a thread descheduled past the parked
# stream's limit, a lock contended), never shrink below what the design costs,
# so the lowest of up to three counts is the one judged.
check() { # KIND WHOSE(all|own) LIMIT
    try=1
    while [ $try -le 3 ]; do
        a=$(calls "$1" 50) || exit 1
        b=$(calls "$1" 250) || exit 1
        if echo "$a $b" | awk -v l="$3" -v k="$1" -v w="$2" '{ v = w == "own" ? ($4 - $2) / 200 : ($3 - $1) / 200
                printf "%s: %.3f system calls each on %s (%s over 200 more), at most %s\n", k, v,
                    w == "own" ? "the requesting thread" : "every thread", w == "own" ? $4 - $2 : $3 - $1, l
                exit !(v <= l) }'; then
            return 0
        fi
        try=$((try + 1))
    done
    echo "FAIL: $1 costs more than $3 system calls each, in three counts"
    grep -v 'resumed>' "$WORK/trace" | awk '{ sub(/\(.*/, "", $2); print $2 }' | sort | uniq -c | sort -rn | head -20
    STATUS=1
}
# The send and one blocking receive on the requesting thread (a rare lock
# contention with the receive thread, or a reply in two pieces, may add a
# call in a run); the receive thread adds a few limited waits over a whole
# series (see the POSIX backend's parked stream).
check requests own 2.05
check requests all 2.1
check logon all 22

# Mappings of a thread stack's size (512 KiB or more: mmap and munmap of
# whole stacks) per log-on/log-off cycle, 32 connections open at a time,
# on every thread. Kept receive threads cost none; a thread per log-on with
# the usual 8 MiB stacks overflows the C library's cache of stacks (40 MiB)
# and costs two calls for nearly every cycle.
# The same runs count mappings of 64 KiB, a connection's reassembly buffer:
# buffers that never held bytes are kept for the next log-ons (as many as
# receive threads are kept), so a group of 32 maps none of its own.
maps() { # N: "STACKS BUFFERS"
    strace -f -qq -e trace=mmap,munmap -o "$WORK/trace" "$PROBE" "$PORT" logon32 "$1" >/dev/null ||
        { echo "FAIL: the probe failed (logon32 $1)"; exit 1; }
    awk '/resumed>/ { next } /mmap\(/ { split($0, a, ", "); v = a[2] + 0 }
        /munmap\(/ { split($0, a, ", "); sub(/\).*/, "", a[2]); v = a[2] + 0 }
        /mmap\(|munmap\(/ { if (v >= 524288) n++; else if (v == 65536) k++ }
        END { print n + 0, k + 0 }' "$WORK/trace"
}
a=$(maps 32) && b=$(maps 320) || exit 1
if ! echo "$a $b" | awk '{ v = ($3 - $1) / 288
        printf "logon32: %.3f stack-sized mmap/munmap calls per cycle (%d over 288 more), at most 0.25\n", v, $3 - $1
        exit !(v <= 0.25) }'; then
    echo "FAIL: receive thread stacks are mapped and unmapped for each log-on"
    STATUS=1
fi
if ! echo "$a $b" | awk '{ v = ($4 - $2) / 288
        printf "logon32: %.3f mmap/munmap calls of 64 KiB per cycle (%d over 288 more), at most 0.25\n", v, $4 - $2
        exit !(v <= 0.25) }'; then
    echo "FAIL: reassembly buffers are mapped and unmapped for each log-on"
    STATUS=1
fi
exit $STATUS
