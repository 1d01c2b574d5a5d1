#!/usr/bin/env bash
# Builds the benchmarks in Release and measures every figure against its
# baseline from the same run. Standard output: one line per figure,
#   NAME: VALUE UNIT, ratio R (target T) met|MISSED
# (figures without a target end in "reported"), then "N targets met, M missed".
# The Google Benchmark tables and the details go to the log file
# (build-bench/bench-run.log); the details are repeated on standard error.
#
# Exit status: 0 when every figure was measured (targets met or not),
# non-zero when the build failed or a benchmark could not run.
#
# Environment: TAVRIN_BENCH_BUILD_DIR (default <repo>/build-bench),
# TAVRIN_BENCH_JOBS (default 6), TAVRIN_BENCH_REPETITIONS (default 5).
set -u

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TAVRIN_BENCH_BUILD_DIR:-$ROOT/build-bench}
JOBS=${TAVRIN_BENCH_JOBS:-6}
REPS=${TAVRIN_BENCH_REPETITIONS:-5}
LOG=$BUILD/bench-run.log

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

# ---- Google Benchmark -------------------------------------------------------
if [ ! -f /usr/include/benchmark/benchmark.h ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "run.sh: installing libbenchmark-dev" >&2
        apt-get install -y libbenchmark-dev >&2 ||
            { apt-get update >&2 && apt-get install -y libbenchmark-dev >&2; } ||
            fail "libbenchmark-dev could not be installed"
    else
        fail "libbenchmark-dev is missing (apt-get install libbenchmark-dev as root)"
    fi
fi

# ---- Build ------------------------------------------------------------------
mkdir -p "$BUILD" || fail "cannot create $BUILD"
: >"$LOG"
{
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON \
        -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_TOOLS=ON &&
        cmake --build "$BUILD" -j "$JOBS" --target tavrin_bench tavrin_bench_scale tavrin-dirserver
} >>"$LOG" 2>&1 || { tail -n 40 "$LOG" >&2; fail "the build failed (log: $LOG)"; }

BENCH=$BUILD/bench/tavrin_bench
SCALE=$BUILD/bench/tavrin_bench_scale
SERVER=$BUILD/tools/dirserver/tavrin-dirserver
for f in "$BENCH" "$SCALE" "$SERVER"; do
    [ -x "$f" ] || fail "$f was not built"
done

# 1024 client sockets plus the process's own descriptors need more than the
# usual soft limit of 1024.
NOFILE=$(ulimit -n)
if [ "$NOFILE" != unlimited ] && [ "$NOFILE" -lt 8192 ]; then
    ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null ||
        echo "run.sh: cannot raise the open-file limit above $NOFILE" >&2
fi
CLK_TCK=$(getconf CLK_TCK 2>/dev/null || echo 100)

FIGURES=$(mktemp)
SERVER_OUT=$(mktemp)
SERVER_PID=
cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    rm -f "$FIGURES" "$SERVER_OUT"
}
trap cleanup EXIT

STATUS=0

# ---- Figures 1 to 3: in memory and over loopback ----------------------------
echo "== tavrin_bench" >>"$LOG"
"$BENCH" --require-all --benchmark_repetitions="$REPS" 2>>"$LOG" | tee -a "$FIGURES"
[ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: tavrin_bench could not measure every figure" >&2; STATUS=1; }

# ---- Figure 4: 1024 connections to a server in another process --------------
echo "== tavrin_bench_scale" >>"$LOG"
"$SERVER" --listen 127.0.0.1 --port 0 --generate 100 >"$SERVER_OUT" 2>>"$LOG" &
SERVER_PID=$!
PORT=
for _ in $(seq 1 100); do
    PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$SERVER_OUT")
    [ -n "$PORT" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$PORT" ]; then
    echo "run.sh: the directory server did not start" >&2
    STATUS=1
else
    "$SCALE" --port "$PORT" --connections 1024 --clk-tck "$CLK_TCK" 2>>"$LOG" | tee -a "$FIGURES"
    [ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: tavrin_bench_scale could not run" >&2; STATUS=1; }
fi

# ---- Summary ------------------------------------------------------------------
MET=$(grep -c ' met$' "$FIGURES")
MISSED=$(grep -c ' MISSED$' "$FIGURES")
{
    echo "Details (log: $LOG):"
    sed -n '/^Details/,/^== /{/^  /p}' "$LOG"
    grep '^  scale:' "$LOG"
} >&2
echo "$MET targets met, $MISSED missed"
exit "$STATUS"
