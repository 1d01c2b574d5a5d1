#!/usr/bin/env bash
# Runs the example host programs against the reference directory server on
# 127.0.0.1 and checks what each prints and returns.
#
#   run_examples.sh --bin DIR --server DIRSERVER [--library LIB] [--work DIR]
#                   [--runner PROGRAM] CASE...
#
# --bin DIR        folder of the built examples
# --server PATH    tavrin-dirserver (a Linux program, also for Windows examples)
# --library LIB    the library for the run-time loading example (default: its
#                  own default, tavrin.dll next to it or libtavrin.so.3)
# --work DIR       folder for logs (default: a temporary folder)
# --runner PROG    runs each example through PROG (wine for Windows programs,
#                  whose names end in .exe)
# CASE             host list list-large list-dropped list-dies list-end
#                  list-end-dies query connect hostip threads runtime-load, or all
#
# One line per case, PASS or FAIL; exits non-zero when any case failed.
set -u
set -o pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BIN="" SERVER="" LIBRARY="" WORK="" RUNNER=""
CASES=()
while [ $# -gt 0 ]; do
    case $1 in
    --bin) BIN=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --library) LIBRARY=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --runner) RUNNER=$2; shift 2 ;;
    all) CASES+=(host list list-large list-dropped list-dies list-end list-end-dies query connect hostip threads runtime-load); shift ;;
    -*) echo "run_examples: unknown option $1" >&2; exit 2 ;;
    *) CASES+=("$1"); shift ;;
    esac
done
[ -n "$BIN" ] && [ -x "$SERVER" ] && [ ${#CASES[@]} -gt 0 ] || {
    echo "usage: run_examples.sh --bin DIR --server DIRSERVER [--library LIB] [--work DIR] [--runner PROG] CASE..." >&2
    exit 2
}
DEVICES=$HERE/devices.csv
if [ -z "$WORK" ]; then
    WORK=$(mktemp -d)
fi
rm -rf "$WORK"
mkdir -p "$WORK"
EXE=""
[ -n "$RUNNER" ] && EXE=.exe

SERVER_PIDS=()
cleanup() {
    local pid
    for pid in "${SERVER_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
    for pid in "${SERVER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# start_server LOG [PORT] OPTION...: starts a reference server and puts its
# port into PORT, its process into SERVER_PID.
PORT="" SERVER_PID=""
start_server() {
    local log=$1
    shift
    "$SERVER" "$@" >"$log" 2>&1 &
    SERVER_PID=$!
    SERVER_PIDS+=("$SERVER_PID")
    local i
    for i in $(seq 1 200); do
        PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
        [ -n "$PORT" ] && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "server did not start:" >&2
    cat "$log" >&2
    return 1
}

# The host-IP facade takes a signed 16-bit port: its server listens below
# 32768; a taken port is tried again.
start_low_server() {
    local log=$1 attempt
    shift
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        start_server "$log" --port $((20000 + RANDOM % 12000)) "$@" 2>/dev/null && return 0
    done
    return 1
}

# run_example OUT NAME ARG...: runs one example, its output (plain lines) in
# OUT; sets RC.
RC=0
run_example() {
    local out=$1 name=$2
    shift 2
    if [ -n "$RUNNER" ]; then
        (cd "$BIN" && "$RUNNER" "./$name$EXE" "$@") 2>&1 | tr -d '\r' >"$out"
    else
        "$BIN/$name" "$@" 2>&1 | tr -d '\r' >"$out"
    fi
    RC=${PIPESTATUS[0]}
}

# expect OUT PATTERN...: every extended regular expression matches a line.
expect() {
    local out=$1 pattern
    shift
    for pattern in "$@"; do
        grep -Eq -- "$pattern" "$out" || { echo "  missing: $pattern"; return 1; }
    done
}

FAILED=0
report() { # report CASE OK OUT
    if [ "$2" = 1 ]; then
        echo "PASS $1"
    else
        echo "FAIL $1 (exit $RC):"
        sed 's/^/  | /' "$3" | tail -n 40
        FAILED=1
    fi
}

# list-dies FRAMING: the server is killed while the list is on its way.
list_dies() {
    local framing=$1 out=$WORK/list-dies-$1.out
    # Pieces of 64 bytes with a pause after each: 10,000 entries take many
    # seconds, so the kill lands half-way.
    start_server "$WORK/server-dies-$framing.log" --port 0 --generate 10000 --chunk 64 || return 1
    local pid=$SERVER_PID
    # The program writes straight into a file (a filter in between would hold
    # its lines back), watched for the moment the list was requested; the
    # Windows line ends are taken out afterwards.
    if [ -n "$RUNNER" ]; then
        (cd "$BIN" && exec "$RUNNER" "./list$EXE" 127.0.0.1 "$PORT" "--$framing" --quiet --idle-ms 1500) \
            >"$out.raw" 2>&1 &
    else
        "$BIN/list" 127.0.0.1 "$PORT" "--$framing" --quiet --idle-ms 1500 >"$out.raw" 2>&1 &
    fi
    local example=$! i
    for i in $(seq 1 400); do
        grep -q "list requested" "$out.raw" && break
        sleep 0.05
    done
    sleep 0.3
    kill -9 "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null # reaped here, so the shell reports no killed job
    wait "$example"
    RC=$?
    tr -d '\r' <"$out.raw" >"$out"
    [ "$RC" = 1 ] && expect "$out" "^$framing: incomplete: [0-9]+ of 10000 entries, none for 1500 ms"
}

# list-end-dies FRAMING: as list-dies, for the list with an end: the end
# says the connection was lost (107) with the entries that arrived.
list_end_dies() {
    local framing=$1 out=$WORK/list-end-dies-$1.out
    start_server "$WORK/server-end-dies-$framing.log" --port 0 --generate 10000 --chunk 64 || return 1
    local pid=$SERVER_PID
    if [ -n "$RUNNER" ]; then
        (cd "$BIN" && exec "$RUNNER" "./list_end$EXE" 127.0.0.1 "$PORT" "--$framing") >"$out.raw" 2>&1 &
    else
        "$BIN/list_end" 127.0.0.1 "$PORT" "--$framing" >"$out.raw" 2>&1 &
    fi
    local example=$! i
    for i in $(seq 1 400); do
        grep -q "^  " "$out.raw" && break
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null
    wait "$example"
    RC=$?
    tr -d '\r' <"$out.raw" >"$out"
    [ "$RC" = 1 ] && expect "$out" "^$framing: end 107, [0-9]+ of 10000 entries$"
}

for c in "${CASES[@]}"; do
    out=$WORK/$c.out
    ok=0
    case $c in
    host)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" host 127.0.0.1 "$PORT" &&
            [ "$RC" = 0 ] && expect "$out" "^devices \(text\): 12$" "^devices \(binary\): 12$" && ok=1
        # The same port once the server is gone: the log-on's cause is named.
        if [ "$ok" = 1 ]; then
            ok=0
            kill "$SERVER_PID" 2>/dev/null
            { wait "$SERVER_PID"; } 2>/dev/null
            run_example "$out.refused" host 127.0.0.1 "$PORT"
            cat "$out.refused" >>"$out"
            [ "$RC" = 1 ] && expect "$out" "^log-on to 127\.0\.0\.1 port $PORT failed: .* \(405\)$" && ok=1
        fi
        ;;
    list)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" list 127.0.0.1 "$PORT" &&
            [ "$RC" = 0 ] && expect "$out" "^text: complete: 12 of 12 entries$" "^binary: complete: 12 of 12 entries$" \
            "^  NVS-1001 +Cam-East +10\.1\.2\.3/8000$" && ok=1
        ;;
    list-large)
        start_server "$WORK/server-$c.log" --port 0 --generate 10000 &&
            run_example "$out" list 127.0.0.1 "$PORT" --quiet &&
            [ "$RC" = 0 ] && expect "$out" "^text: complete: 10000 of 10000 entries$" \
            "^binary: complete: 10000 of 10000 entries$" && ok=1
        ;;
    list-dropped)
        # Every second request goes unanswered: each count is answered, each
        # list is not, and the idle deadline reports both lists incomplete.
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" --drop-every 2 &&
            run_example "$out" list 127.0.0.1 "$PORT" --idle-ms 1000 &&
            [ "$RC" = 1 ] && expect "$out" "^text: incomplete: 0 of 12 entries, none for 1000 ms" \
            "^binary: incomplete: 0 of 12 entries, none for 1000 ms" && ok=1
        ;;
    list-dies)
        list_dies text && list_dies binary && ok=1
        cat "$WORK"/list-dies-*.out >"$out" 2>/dev/null
        ;;
    list-end)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" list_end 127.0.0.1 "$PORT" && [ "$RC" = 0 ] &&
            expect "$out" "^binary: end 0, 12 of 12 entries$" "^  NVS-1001 Cam-East$" &&
            run_example "$out.text" list_end 127.0.0.1 "$PORT" --text && [ "$RC" = 0 ] &&
            expect "$out.text" "^text: end 0, 12 of 12 entries$" "^  NVS-1001 Cam-East$" && ok=1
        cat "$out.text" >>"$out" 2>/dev/null
        ;;
    list-end-dies)
        list_end_dies text && list_end_dies binary && ok=1
        cat "$WORK"/list-end-dies-*.out >"$out" 2>/dev/null
        ;;
    query)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" query 127.0.0.1 "$PORT" NVS-1001 CAM-EAST &&
            [ "$RC" = 0 ] && expect "$out" \
            "^binary by id NVS-1001: 0 .*: id NVS-1001, name Cam-East, address 10\.1\.2\.3/8000, info 2 1 1, time 2024-05-14 08:30:00$" \
            "^binary by name CAM-EAST: 0 .*: id NVS-1001, name Cam-East" \
            "^text by id NVS-1001: 0 .*: items Cam-East, 10\.1\.2\.3/8000, 1$" \
            "^binary by id no-such-device: -103 " "^text by id no-such-device: 304 " && ok=1
        ;;
    connect)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" connect 127.0.0.1 "$PORT" NVS-1001 &&
            [ "$RC" = 0 ] && expect "$out" "^accepted +0 .*: 10\.1\.2\.3:8000/live, 5001$" "^unknown device +304 " \
            "^no user +303 " "^refused proxy +152 " "^server timed out +302 " && ok=1
        ;;
    hostip)
        start_low_server "$WORK/server-$c.log" --devices "$DEVICES" &&
            run_example "$out" hostip 127.0.0.1 "$PORT" Cam-East &&
            [ "$RC" = 0 ] && expect "$out" "^Cam-East: 0 .* '10\.1\.2\.3/8000'$" "^no-such-device: -103 .* '/'$" && ok=1
        ;;
    threads)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            run_example "$out" threads 127.0.0.1 "$PORT" NVS-1001 8 25 &&
            [ "$RC" = 0 ] && expect "$out" "^8 threads, one handle: 1000 requests, 0 wrong answers$" && ok=1
        ;;
    runtime-load)
        start_server "$WORK/server-$c.log" --port 0 --devices "$DEVICES" &&
            if [ -n "$LIBRARY" ]; then
                run_example "$out" runtime_load 127.0.0.1 "$PORT" "$LIBRARY"
            else
                run_example "$out" runtime_load 127.0.0.1 "$PORT"
            fi &&
            [ "$RC" = 0 ] && expect "$out" "^loaded .*: TAVRIN-3\.2\.0\.0$" "^count: 0 .* 12$" \
            "^query NVS-1001: 0 .* Cam-East$" "^server version: tavrin-dirserver" && ok=1
        # Another table, without the sample's devices: still a success.
        if [ "$ok" = 1 ]; then
            ok=0
            start_server "$WORK/server-$c-generated.log" --port 0 --generate 3 &&
                run_example "$out.generated" runtime_load 127.0.0.1 "$PORT" ${LIBRARY:+"$LIBRARY"} &&
                cat "$out.generated" >>"$out" && [ "$RC" = 0 ] &&
                expect "$out.generated" "^count: 0 .* 3$" "^query NVS-1001: 304 .*: the server does not know this device$" &&
                ok=1
        fi
        ;;
    *)
        echo "run_examples: unknown case $c" >&2
        exit 2
        ;;
    esac
    [ -f "$out" ] || : >"$out"
    report "$c" "$ok" "$out"
done
exit $FAILED
