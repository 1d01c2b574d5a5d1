#!/usr/bin/env bash
# Cross-builds tavrin.dll and its Windows test programs as the release is
# built (clang and lld against mingw-w64, scripts/package.sh windows) and
# runs them under Wine against loopback peers on the Linux side.
#
#   scripts/windows-test.sh [BUILD_DIR [LINUX_BUILD_DIR]]
#
# BUILD_DIR        the Windows build folder (default: build-win in the source tree)
# LINUX_BUILD_DIR  an existing Linux build folder whose tavrin-dirserver may be
#                  reused (built there if its build files exist); default: a
#                  folder inside BUILD_DIR
#
# Phases: tools, Windows build (scripts/package.sh windows, which also makes
# the zip), Linux peers build, Wine prefix, platform test,
# host test (with the reference directory server and a scripted peer), the
# example host programs, release phases of scripts/windows-release-test.sh
# (the zip package and what is built from it), DLL table check, ABI check
# against the committed baseline (scripts/abi-check.sh). Prints how
# long each took; exits non-zero on any failure.
#
# Every Windows program runs through scripts/wine.sh, under the one
# persistent wineserver that the Wine prefix phase starts and the exit stops.
# A step in which Wine itself failed ("wine client error:" from a program)
# ends as "FAILED in Wine, not in the library", with the program named.
set -u
set -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build-win}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
LINUX_BUILD=${2:-}
JOBS=${JOBS:-4}

FAILED=0
PIDS=()
RUN_PREFIX=""
PHASE_NAME=""
PHASE_START=0
SUMMARY=()

now() { date +%s.%N; }
WINE_FAILED_STEPS=()
phase_begin() {
    PHASE_NAME=$1
    PHASE_START=$(now)
    wine_step "$PHASE_NAME"
    echo "== $PHASE_NAME"
}
phase_end() { # phase_end ok|FAILED
    local t result=$1 wine_failures
    t=$(awk -v a="$PHASE_START" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    # A Wine failure fails the step even where the program's exit status
    # was what the step expected of it.
    wine_failures=$(wine_step_failures "$PHASE_NAME")
    if [ -n "$wine_failures" ]; then
        result="FAILED in Wine, not in the library"
        WINE_FAILED_STEPS+=("$PHASE_NAME")
        echo "== $PHASE_NAME: Wine failed:"
        sed 's/^/   /' <<<"$wine_failures"
    fi
    SUMMARY+=("$(printf '%-32s %6ss  %s' "$PHASE_NAME" "$t" "$result")")
    echo "== $PHASE_NAME: $result (${t}s)"
    [ "$result" = ok ] || FAILED=1
}
print_summary() {
    echo
    echo "Phase                              time  result"
    local line
    for line in "${SUMMARY[@]}"; do echo "$line"; done
}
die() {
    echo "windows-test: $*" >&2
    phase_end FAILED
    print_summary
    exit 1
}

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    # The persistent wineserver of this run's prefix, and only that one.
    [ -n "$RUN_PREFIX" ] && wine_prefix_stop
}
trap cleanup EXIT
# Interrupted or terminated: exit, so that the cleanup above runs.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# shellcheck source=wine.sh
source "$ROOT/scripts/wine.sh"
export TAVRIN_WINE_FAILURES=$BUILD/wine-failures.log
: >"$TAVRIN_WINE_FAILURES"

# ---- tools -------------------------------------------------------------------
phase_begin "tools"
# The packages come from scripts/deps.sh (installed when missing, as root).
# shellcheck source=deps.sh
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_WINDOWS_PACKAGES[@]}" || die "missing packages"
wine_find || die "no Wine loader found after installing"
echo "wine: $TAVRIN_WINE ($("$TAVRIN_WINE" --version 2>/dev/null)), server $TAVRIN_WINESERVER"
# What runs Windows programs here and in what this script calls.
WINE=$ROOT/scripts/wine.sh
phase_end ok

# ---- Windows build -----------------------------------------------------------
phase_begin "windows build"
# The release command itself, with the tests built in the same folder: what
# the release phases test is the zip a release is made of.
TAVRIN_BUILD_TESTS=ON JOBS=$JOBS "$ROOT/scripts/package.sh" windows "$BUILD" || die "scripts/package.sh windows failed"
DLL=$BUILD/src/tavrin.dll
HOST_EXE=$BUILD/tests/windows/tavrin_host_test.exe
PLATFORM_EXE=$BUILD/tests/windows/tavrin_platform_test.exe
CORE_EXE=$BUILD/tests/windows/tavrin_core_win32_test.exe
PROBE_EXE=$BUILD/tools/cli/tavrin.exe
for f in "$DLL" "$HOST_EXE" "$PLATFORM_EXE" "$CORE_EXE" "$PROBE_EXE"; do
    [ -f "$f" ] || die "not built: $f"
done
phase_end ok

# ---- Linux peers -------------------------------------------------------------
phase_begin "linux peers build"
DIRSERVER=""
if [ -n "$LINUX_BUILD" ] && [ -f "$LINUX_BUILD/build.ninja" ]; then
    ninja -C "$LINUX_BUILD" -j"$JOBS" tavrin-dirserver || die "dirserver build in $LINUX_BUILD failed"
    DIRSERVER=$LINUX_BUILD/tools/dirserver/tavrin-dirserver
elif [ -n "$LINUX_BUILD" ] && [ -x "$LINUX_BUILD/tools/dirserver/tavrin-dirserver" ]; then
    DIRSERVER=$LINUX_BUILD/tools/dirserver/tavrin-dirserver
else
    LB=$BUILD/linux-tools
    cmake -G Ninja -S "$ROOT" -B "$LB" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF \
        >"$BUILD/linux-tools-configure.log" 2>&1 ||
        { cat "$BUILD/linux-tools-configure.log"; die "Linux configure failed"; }
    ninja -C "$LB" -j"$JOBS" tavrin-dirserver || die "dirserver build failed"
    DIRSERVER=$LB/tools/dirserver/tavrin-dirserver
fi
[ -x "$DIRSERVER" ] || die "no dirserver at $DIRSERVER"
PB=$BUILD/linux-peer
cmake -G Ninja -S "$ROOT/tests/windows/peer" -B "$PB" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/linux-peer-configure.log" 2>&1 ||
    { cat "$BUILD/linux-peer-configure.log"; die "scripted peer configure failed"; }
ninja -C "$PB" -j"$JOBS" || die "scripted peer build failed"
PEER=$PB/tavrin-scripted-peer
phase_end ok

# ---- Wine prefix -------------------------------------------------------------
phase_begin "wine prefix"
export WINEPREFIX=$BUILD/wineprefix
export WINEDEBUG=-all
RUN_PREFIX=$WINEPREFIX
# A new prefix each run, with the one server of the run.
wine_prefix_stop || die "the wineserver of the earlier prefix does not stop"
rm -rf "$WINEPREFIX"
wine_prefix_start "$BUILD/wineboot.log" || die "the Wine prefix or its wineserver could not be started"
[ -d "$WINEPREFIX/drive_c" ] || die "the prefix has no drive_c"
# The library's first log entry of a process must empty what an earlier run left.
printf 'stale entry from an earlier run' >"$WINEPREFIX/drive_c/tavrin.log"
phase_end ok

# ---- peers -------------------------------------------------------------------
# start_peer NAME OUTFILE COMMAND...: starts a peer, waits for its
# "listening on 127.0.0.1:PORT" line and puts the port into PEER_PORT.
PEER_PORT=""
start_peer() {
    local name=$1 out=$2
    shift 2
    "$@" >"$out" 2>&1 &
    local pid=$!
    PIDS+=("$pid")
    local i
    for i in $(seq 1 100); do
        PEER_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$out" | head -n 1)
        [ -n "$PEER_PORT" ] && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "$name did not start:" >&2
    cat "$out" >&2
    return 1
}

phase_begin "platform test (wine)"
# Windows programs end their lines with CR LF; the logs keep plain lines.
(cd "$BUILD/tests/windows" && "$WINE" "$PLATFORM_EXE") | tr -d '\r' | tee "$BUILD/platform_test.log"
rc=${PIPESTATUS[0]}
if [ "$rc" = 0 ] && tail -n 1 "$BUILD/platform_test.log" | grep -Eq '^[0-9]+ passed, 0 failed$'; then
    phase_end ok
else
    phase_end FAILED
fi

phase_begin "connection code test (wine)"
(cd "$BUILD/tests/windows" && "$WINE" "$CORE_EXE") | tr -d '\r' | tee "$BUILD/core_test.log"
rc=${PIPESTATUS[0]}
if [ "$rc" = 0 ] && tail -n 1 "$BUILD/core_test.log" | grep -Eq '^[0-9]+ passed, 0 failed$'; then
    phase_end ok
else
    phase_end FAILED
fi

phase_begin "host test (wine)"
# The main server listens below 32768 so that the host-IP facade, whose port
# is a signed 16-bit value, can reach it; a taken port is tried again.
MAIN_PORT=""
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    p=$((20000 + RANDOM % 12000))
    if start_peer "dirserver" "$BUILD/dirserver-main.log" "$DIRSERVER" --port "$p" --devices "$ROOT/examples/devices.csv"; then
        MAIN_PORT=$PEER_PORT
        break
    fi
done
[ -n "$MAIN_PORT" ] || die "the dirserver did not start on a port below 32768"
start_peer "dirserver --close-after 1" "$BUILD/dirserver-close.log" \
    "$DIRSERVER" --port 0 --devices "$ROOT/examples/devices.csv" --close-after 1 || die "close-after server"
CLOSE_PORT=$PEER_PORT
start_peer "scripted peer" "$BUILD/scripted-peer.log" "$PEER" --port 0 || die "scripted peer"
SCRIPTED_PORT=$PEER_PORT
echo "peers: main $MAIN_PORT, close-after $CLOSE_PORT, scripted $SCRIPTED_PORT"

(cd "$BUILD/tests/windows" &&
    "$WINE" "$HOST_EXE" --main "$MAIN_PORT" --close-after "$CLOSE_PORT" --scripted "$SCRIPTED_PORT") |
    tr -d '\r' | tee "$BUILD/host_test.log"
rc=${PIPESTATUS[0]}
ok=1
[ "$rc" = 0 ] || ok=0
tail -n 1 "$BUILD/host_test.log" | grep -Eq '^[0-9]+ passed, 0 failed$' || ok=0
# The same entry seen from the Linux side: c:\ is the prefix's drive_c.
LOG_FILE=$WINEPREFIX/drive_c/tavrin.log
if grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'$'\t'':'$'\t''ProcessCommandF9EA error 2,num=9$' "$LOG_FILE"; then
    echo "PASS drive_c/tavrin.log: $(cat "$LOG_FILE")"
else
    echo "FAIL drive_c/tavrin.log: '$(cat "$LOG_FILE" 2>/dev/null)'"
    ok=0
fi
[ "$ok" = 1 ] && phase_end ok || phase_end FAILED

# ---- examples ----------------------------------------------------------------
phase_begin "examples (wine)"
# Every example host program, each against its own reference server; the
# run-time loading one finds tavrin.dll next to it.
if "$ROOT/examples/run_examples.sh" --bin "$BUILD/examples" --server "$DIRSERVER" --runner "$WINE" \
    --work "$BUILD/examples-run" all 2>&1 | tee "$BUILD/examples.log"; then
    phase_end ok
else
    phase_end FAILED
fi

# ---- release: the zip package and what is built from it ----------------------
# shellcheck source=windows-release-test.sh
source "$ROOT/scripts/windows-release-test.sh"
release_phases

# ---- DLL tables --------------------------------------------------------------
phase_begin "dll export/import check"
if cmake -DDLL="$DLL" -DOBJDUMP="$(command -v x86_64-w64-mingw32-objdump)" \
    -P "$ROOT/tests/windows/check_dll_tables.cmake"; then
    phase_end ok
else
    phase_end FAILED
fi

# ---- ABI against the baseline (abi/tavrin-3.txt) ---------------------------
phase_begin "abi check"
if "$ROOT/scripts/abi-check.sh" windows "$BUILD" "$WINE"; then
    phase_end ok
else
    phase_end FAILED
fi

print_summary
if [ "$FAILED" != 0 ]; then
    if [ ${#WINE_FAILED_STEPS[@]} -gt 0 ]; then
        echo "windows-test: FAILED; Wine itself failed in: ${WINE_FAILED_STEPS[*]} (see $TAVRIN_WINE_FAILURES)"
    else
        echo "windows-test: FAILED"
    fi
    exit 1
fi
echo "windows-test: all passed"
exit 0
