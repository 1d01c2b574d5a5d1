#!/usr/bin/env bash
# Builds the C# binding and its tests with Mono's compiler and runs them
# against the native library and reference directory servers on 127.0.0.1.
#
#   run_tests.sh --library-dir DIR --server DIRSERVER --layout LAYOUT_PROGRAM [--work DIR]
#
# --library-dir DIR  folder holding libtavrin.so.3 (the binding loads "tavrin",
#                    which its dllmap names libtavrin.so.3)
# --server PATH      tavrin-dirserver
# --layout PATH      the program that prints the header's record layout
# --work DIR         folder for the assemblies and logs (default: temporary)
set -u
set -o pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LIBDIR="" SERVER="" LAYOUT="" WORK=""
while [ $# -gt 0 ]; do
    case $1 in
    --library-dir) LIBDIR=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --layout) LAYOUT=$2; shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    *) echo "run_tests: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -d "$LIBDIR" ] && [ -x "$SERVER" ] && [ -x "$LAYOUT" ] || {
    echo "usage: run_tests.sh --library-dir DIR --server DIRSERVER --layout LAYOUT_PROGRAM [--work DIR]" >&2
    exit 2
}
for tool in mcs mono; do
    command -v $tool >/dev/null 2>&1 || { echo "run_tests: $tool missing (apt-get install mono-mcs mono-runtime)" >&2; exit 1; }
done
[ -n "$WORK" ] || WORK=$(mktemp -d)
rm -rf "$WORK"
mkdir -p "$WORK"

# C# 7, warnings as errors; only the framework's base assemblies.
mcs -langversion:7 -warnaserror+ -target:library -out:"$WORK/Tavrin.Net.dll" "$HERE/Tavrin.cs" || exit 1
cp "$HERE/Tavrin.Net.dll.config" "$WORK/"
mcs -langversion:7 -warnaserror+ -r:"$WORK/Tavrin.Net.dll" -out:"$WORK/TavrinTests.exe" "$HERE/tests/TavrinTests.cs" || exit 1
"$LAYOUT" >"$WORK/layout.txt" || exit 1

PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

PORT=""
start_server() { # start_server LOG OPTION...
    local log=$1 i
    shift
    "$SERVER" "$@" >"$log" 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    for i in $(seq 1 200); do
        PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
        [ -n "$PORT" ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

DEVICES=$HERE/../../examples/devices.csv
# The host-IP facade takes a signed 16-bit port: the main server listens below 32768.
MAIN=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if start_server "$WORK/server-main.log" --port $((20000 + RANDOM % 12000)) --devices "$DEVICES"; then
        MAIN=$PORT
        break
    fi
done
[ -n "$MAIN" ] || { echo "run_tests: the main server did not start"; cat "$WORK/server-main.log"; exit 1; }
start_server "$WORK/server-large.log" --port 0 --generate 10000 || { echo "large server did not start"; exit 1; }
LARGE=$PORT
start_server "$WORK/server-drop.log" --port 0 --devices "$DEVICES" --drop-every 2 || { echo "drop server did not start"; exit 1; }
DROP=$PORT
start_server "$WORK/server-drop3.log" --port 0 --devices "$DEVICES" --drop-every 3 || { echo "drop-every-3 server did not start"; exit 1; }
DROP3=$PORT
# Closes each connection after answering one request: a list's count is
# answered, the list is not, and the connection goes.
start_server "$WORK/server-close.log" --port 0 --devices "$DEVICES" --close-after 1 || { echo "close-after server did not start"; exit 1; }
CLOSE=$PORT

# The tests load the library as a host with only the runtime package does:
# a folder that holds libtavrin.so.3 and no libtavrin.so.
[ -e "$LIBDIR/libtavrin.so.3" ] || { echo "run_tests: no libtavrin.so.3 in $LIBDIR"; exit 1; }
mkdir -p "$WORK/runtime-only"
ln -sf "$(cd "$LIBDIR" && pwd)/libtavrin.so.3" "$WORK/runtime-only/libtavrin.so.3"
LD_LIBRARY_PATH="$WORK/runtime-only${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" mono --debug "$WORK/TavrinTests.exe" \
    --main "$MAIN" --large "$LARGE" --drop "$DROP" --drop3 "$DROP3" --close "$CLOSE" --layout "$WORK/layout.txt" | tee "$WORK/tests.log"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] && tail -n 1 "$WORK/tests.log" | grep -Eq '^[0-9]+ passed, 0 failed$'
