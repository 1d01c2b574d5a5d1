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
# Before the count line comes a summary of the request ratios against the raw
# client, one line per request setting and one for the in-process round trips,
# each a median with its per-round (or per-repetition) range MIN..MAX, and how
# busy the whole machine was while the setting ran.
#
# Environment: TAVRIN_BENCH_BUILD_DIR (default <repo>/build-bench),
# TAVRIN_BENCH_JOBS (default 6), TAVRIN_BENCH_REPETITIONS (default 5),
# TAVRIN_BENCH_ROUNDS (rounds of the request settings, default 30),
# TAVRIN_BENCH_SETTINGS (request settings to run, default
# "unpinned shared2 each2 busy"), TAVRIN_BENCH_QUICK=1 (only the round-trip
# figures: the in-process round trips and the request settings; no receive,
# list, scale or Wine figures), TAVRIN_BENCH_BUSY_SECONDS (hard bound of the
# busy loops, default 300), TAVRIN_BENCH_BUSY_PIN=0 (busy loops not pinned).
set -u

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TAVRIN_BENCH_BUILD_DIR:-$ROOT/build-bench}
JOBS=${TAVRIN_BENCH_JOBS:-6}
REPS=${TAVRIN_BENCH_REPETITIONS:-5}
ROUNDS=${TAVRIN_BENCH_ROUNDS:-30}
SETTINGS=" ${TAVRIN_BENCH_SETTINGS:-unpinned shared2 each2 busy} "
QUICK=${TAVRIN_BENCH_QUICK:-0}
BUSY_SECONDS=${TAVRIN_BENCH_BUSY_SECONDS:-300}
LOG=$BUILD/bench-run.log

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

# ---- Packages: Google Benchmark, strace ------------------------------------------
# shellcheck source=../scripts/deps.sh
. "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_BENCH_PACKAGES[@]}" >&2 || command -v strace >/dev/null 2>&1 ||
    echo "run.sh: strace is missing: the system-call figures are skipped" >&2
[ -f /usr/include/benchmark/benchmark.h ] || fail "libbenchmark-dev is missing (apt-get install libbenchmark-dev as root)"

# ---- Build ------------------------------------------------------------------
mkdir -p "$BUILD" || fail "cannot create $BUILD"
: >"$LOG"
{
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON \
        -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_TOOLS=ON &&
        cmake --build "$BUILD" -j "$JOBS" --target tavrin_bench tavrin_bench_scale tavrin_bench_requests \
            tavrin_bench_idle tavrin_bench_cost tavrin-dirserver
} >>"$LOG" 2>&1 || { tail -n 40 "$LOG" >&2; fail "the build failed (log: $LOG)"; }

BENCH=$BUILD/bench/tavrin_bench
SCALE=$BUILD/bench/tavrin_bench_scale
REQUESTS=$BUILD/bench/tavrin_bench_requests
COST=$BUILD/bench/tavrin_bench_cost
SERVER=$BUILD/tools/dirserver/tavrin-dirserver
for f in "$BENCH" "$SCALE" "$REQUESTS" "$COST" "$SERVER"; do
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
CLIENT_OUT=$(mktemp)
CLIENT_PID=
BUSY_PIDS=()
WINE_RUNNER_PID=
WINE_PREFIX_UP=0
cleanup() {
    if [ -n "$CLIENT_PID" ]; then
        kill "$CLIENT_PID" 2>/dev/null
        wait "$CLIENT_PID" 2>/dev/null
    fi
    stop_busy
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    if [ -n "$WINE_RUNNER_PID" ]; then
        kill "$WINE_RUNNER_PID" 2>/dev/null
        wait "$WINE_RUNNER_PID" 2>/dev/null
    fi
    # The persistent wineserver of the Wine figure's prefix, and only that one.
    [ "$WINE_PREFIX_UP" = 1 ] && wine_prefix_stop
    rm -f "$FIGURES" "$SERVER_OUT" "$CLIENT_OUT"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- Busy host: one busy loop per online core ---------------------------------
# Each loop is a shell spinning on its own core (taskset, when there is one)
# at this script's nice value, so it competes with the benchmark as equal
# work of a busy host would. Every loop ends by itself after BUSY_SECONDS
# whatever happens to this script; stop_busy (also on exit) kills them sooner.
online_cpus() {
    local online range c
    online=$(cat /sys/devices/system/cpu/online 2>/dev/null) || online="0-$(($(getconf _NPROCESSORS_ONLN) - 1))"
    for range in ${online//,/ }; do
        if [[ $range == *-* ]]; then
            for ((c = ${range%-*}; c <= ${range#*-}; c++)); do echo "$c"; done
        else
            echo "$range"
        fi
    done
}
proc_ticks() { # utime + stime of a process, or 0 when it is gone
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}
BUSY_T0=
start_busy() {
    local c pin=()
    for c in $(online_cpus); do
        [ "${TAVRIN_BENCH_BUSY_PIN:-1}" = 1 ] && command -v taskset >/dev/null 2>&1 && pin=(taskset -c "$c")
        "${pin[@]}" bash -c 'while [ "$SECONDS" -lt "$1" ]; do :; done' busy "$BUSY_SECONDS" &
        BUSY_PIDS+=($!)
    done
    BUSY_T0=$(date +%s.%N)
    sleep 0.5 # let every loop get going
    echo "  busy host: ${#BUSY_PIDS[@]} busy loops (one per online core$([ ${#pin[@]} = 0 ] && echo ", not pinned"), nice $(nice)), bound ${BUSY_SECONDS} s" >>"$LOG"
}
stop_busy() {
    [ ${#BUSY_PIDS[@]} = 0 ] && return
    local pid ticks=0 t1
    for pid in "${BUSY_PIDS[@]}"; do ticks=$((ticks + $(proc_ticks "$pid"))); done
    t1=$(date +%s.%N)
    kill "${BUSY_PIDS[@]}" 2>/dev/null
    wait "${BUSY_PIDS[@]}" 2>/dev/null
    [ -n "$BUSY_T0" ] && awk -v t="$ticks" -v hz="$CLK_TCK" -v a="$BUSY_T0" -v b="$t1" -v n="${#BUSY_PIDS[@]}" 'BEGIN {
        printf "  busy host: the busy loops ran %.1f s and got %.0f %% of their cores on average\n",
            b - a, t / hz / (b - a) / n * 100 }' >>"$LOG"
    BUSY_PIDS=()
    BUSY_T0=
}

STATUS=0
echo "  machine: $(getconf _NPROCESSORS_ONLN) online cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1), load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null) at the start" >>"$LOG"

# ---- Figures 1 to 3: in memory and over loopback ----------------------------
echo "== tavrin_bench" >>"$LOG"
BENCH_FILTER=()
[ "$QUICK" = 1 ] && BENCH_FILTER=(--benchmark_filter=BM_RoundTrip)
"$BENCH" --require-all --benchmark_repetitions="$REPS" "${BENCH_FILTER[@]}" 2>>"$LOG" | tee -a "$FIGURES"
[ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: tavrin_bench could not measure every figure" >&2; STATUS=1; }

# Starts a directory server (the arguments go in front of it, e.g. taskset)
# and sets SERVER_PID and PORT; PORT stays empty when it did not start.
start_server() {
    : >"$SERVER_OUT"
    "$@" "$SERVER" --listen 127.0.0.1 --port 0 --generate 100 >"$SERVER_OUT" 2>>"$LOG" &
    SERVER_PID=$!
    PORT=
    for _ in $(seq 1 100); do
        PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$SERVER_OUT")
        [ -n "$PORT" ] && break
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$PORT" ] || echo "run.sh: the directory server did not start" >&2
}
stop_server() {
    if [ -n "$SERVER_PID" ]; then
        kill "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    SERVER_PID=
}

# ---- Figure 4: 1024 connections to a server in another process --------------
if [ "$QUICK" != 1 ]; then
    echo "== tavrin_bench_scale" >>"$LOG"
    start_server
    if [ -z "$PORT" ]; then
        STATUS=1
    else
        "$SCALE" --port "$PORT" --connections 1024 --clk-tck "$CLK_TCK" 2>>"$LOG" | tee -a "$FIGURES"
        [ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: tavrin_bench_scale could not run" >&2; STATUS=1; }
    fi
    stop_server
fi

# ---- Figure 7: what a log-on and a request cost --------------------------------
# Timed: log-on against a plain connect, log-off against a plain close, four
# handles at saturation against four raw clients. Counted: system calls per
# request and per log-on/log-off cycle, from strace -f traces of two runs of
# different lengths (their difference, so that start-up and clean-up drop
# out). Per request, the requesting thread's calls (target at most 3: the
# send and two to read the reply) and every thread's (the receive thread's
# few limited waits included); per cycle every thread's (target at most 25).
STRACE_OUT=$(mktemp)
count_calls() { # KIND N: "ALL MAIN": the system calls of a counted run, every thread and the first
    strace -f -qq -o "$STRACE_OUT" "$COST" --port "$PORT" --calls "$1" --count "$2" >/dev/null 2>>"$LOG" || return 1
    awk 'NR == 1 { main = $1 } /resumed>/ { next } $2 ~ /^(\+\+\+|---)/ { next }
        { all++; if ($1 == main) own++ } END { print all + 0, own + 0 }' "$STRACE_OUT"
}
per_unit() { # KIND: "ALL MAIN" system calls per unit (the difference of 200 and 2200)
    local a b
    a=$(count_calls "$1" 200) && b=$(count_calls "$1" 2200) && [ -n "$a" ] && [ -n "$b" ] &&
        echo "$a $b" | awk '{ printf "%.3f %.3f\n", ($3 - $1) / 2000, ($4 - $2) / 2000 }'
}
calls_line() { # NAME VALUE LIMIT
    awk -v n="$1" -v v="$2" -v l="$3" 'BEGIN { r = v > 0 ? l / v : 1e9; verdict = (r >= 1) ? "met" : "MISSED"
        printf "%s: %.3f calls, ratio %.3f (target 1.00) %s\n", n, v, r, verdict }'
}
if [ "$QUICK" != 1 ]; then
    echo "== tavrin_bench_cost" >>"$LOG"
    start_server
    if [ -z "$PORT" ]; then
        STATUS=1
    else
        "$COST" --port "$PORT" 2>>"$LOG" | tee -a "$FIGURES"
        [ "${PIPESTATUS[0]}" = 0 ] || { echo "run.sh: tavrin_bench_cost could not run" >&2; STATUS=1; }
        if command -v strace >/dev/null 2>&1; then
            read -r REQ_ALL REQ_OWN <<<"$(per_unit requests)"
            # The requesting thread's calls per block of 100 requests (cut at
            # the run's marks): their median is the figure, so that a rare
            # lock contention with the receive thread does not decide it.
            count_calls requests 2200 >/dev/null &&
                REQ_BLOCK=$(awk 'NR == 1 { main = $1 } $1 != main || /resumed>/ { next }
                    /getsockopt\(-1,/ { if (started) v[n++] = c; started = 1; c = 0; next } { c++ }
                    END { if (n == 0) exit 1
                        for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
                        m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
                        printf "%.3f %.3f %.3f %d\n", m / 100, v[0] / 100, v[n - 1] / 100, n }' "$STRACE_OUT")
            read -r REQ_MEDIAN REQ_MIN REQ_MAX REQ_BLOCKS <<<"${REQ_BLOCK:-}"
            read -r RAW_ALL _ <<<"$(per_unit raw)"
            read -r LOGON_ALL _ <<<"$(per_unit logon)"
            read -r CONNECT_ALL _ <<<"$(per_unit connect)"
            if [ -n "${REQ_OWN:-}" ] && [ -n "${LOGON_ALL:-}" ]; then
                calls_line syscalls_per_request "${REQ_MEDIAN:-$REQ_OWN}" 3 | tee -a "$FIGURES"
                calls_line syscalls_per_logon_cycle "$LOGON_ALL" 25 | tee -a "$FIGURES"
                echo "  cost: system calls per request library ${REQ_MEDIAN:--} (${REQ_MIN:--}..${REQ_MAX:--} over ${REQ_BLOCKS:-0} blocks of 100) on the requesting thread, on average $REQ_OWN there and $REQ_ALL on every thread, raw ${RAW_ALL:--}; per log-on/log-off cycle library $LOGON_ALL, plain connect/close ${CONNECT_ALL:--} (strace -f, 2200 - 200 of each)" >>"$LOG"
            else
                echo "run.sh: the counted runs under strace failed" >&2
                STATUS=1
            fi
        fi
    fi
    stop_server
fi
rm -f "$STRACE_OUT"

# ---- Figure 5: one request at a time, four settings ----------------------------
# unpinned: client and server wherever the scheduler puts them; shared2: both
# on the same two cores; each2: two cores each (waking an idle core costs
# most there); busy: unpinned, with a busy loop on every online core (see
# start_busy), started just before and stopped just after. The cores are the
# last four this script may use, or TAVRIN_BENCH_CORES="A,B,C,D" (client A,B;
# server C,D; shared2 uses C,D). Targets: round trip (text and binary) at
# least 0.95 x raw on the quiet settings and 0.9 x on the busy host; CPU per
# request at most 1.2 x raw on every setting.
CPUS=()
ALLOWED=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status 2>/dev/null)
for range in ${ALLOWED//,/ }; do
    if [[ $range == *-* ]]; then
        for ((c = ${range%-*}; c <= ${range#*-}; c++)); do CPUS+=("$c"); done
    else
        CPUS+=("$range")
    fi
done
if [ -n "${TAVRIN_BENCH_CORES:-}" ]; then
    IFS=, read -r -a CPUS <<<"$TAVRIN_BENCH_CORES"
    CPUS=("${CPUS[@]:0:4}")
fi
wants() { [[ $SETTINGS == *" $1 "* ]]; }
# How busy the whole machine was while a setting ran (every core, this run's
# own processes included): on a quiet setting a high figure means that other
# work shared the machine and the figures are noisy.
host_busy() { # NAME "cpu line of /proc/stat at the start"
    head -n 1 /proc/stat 2>/dev/null | awk -v a="$2" -v name="$1" -v n="$(getconf _NPROCESSORS_ONLN)" '{
        split(a, s); total = 0; idle = 0
        for (i = 2; i <= NF; i++) { d = $i - s[i]; if (i <= 9) total += d; if (i == 5 || i == 6) idle += d }
        if (total > 0) printf "  requests %s: the machine was %.0f %% busy (all %d cores, this run included)\n",
            name, (total - idle) / total * 100, n }' >>"$LOG"
}
run_requests() { # NAME RTT_TARGET CPU_TARGET CLIENT_PREFIX... -- SERVER_PREFIX...
    local name=$1 target=$2 cpu_target=$3
    shift 3
    local client=() server=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do client+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    server=("$@")
    echo "== tavrin_bench_requests $name" >>"$LOG"
    echo "  requests $name: load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null) at the start" >>"$LOG"
    start_server "${server[@]}"
    local stat0
    stat0=$(head -n 1 /proc/stat 2>/dev/null)
    if [ -z "$PORT" ]; then
        STATUS=1
    else
        # In the background and waited for, so that a signal to this script
        # ends the run (and the busy loops) at once.
        "${client[@]}" "$REQUESTS" --port "$PORT" --setting "$name" --rtt-target "$target" \
            --cpu-target "$cpu_target" --rounds "$ROUNDS" >"$CLIENT_OUT" 2>>"$LOG" &
        CLIENT_PID=$!
        wait "$CLIENT_PID"
        local rc=$?
        CLIENT_PID=
        host_busy "$name" "$stat0"
        tee -a "$FIGURES" <"$CLIENT_OUT"
        [ "$rc" = 0 ] || { echo "run.sh: tavrin_bench_requests $name could not run" >&2; STATUS=1; }
    fi
    stop_server
}
wants unpinned && run_requests unpinned 0.95 1.2 --
N=${#CPUS[@]}
if command -v taskset >/dev/null 2>&1 && [ "$N" -ge 4 ]; then
    A=${CPUS[N - 4]} B=${CPUS[N - 3]} C=${CPUS[N - 2]} D=${CPUS[N - 1]}
    echo "  requests: client on cores $A,$B, server on $C,$D; shared2 on $C,$D" >>"$LOG"
    wants shared2 && run_requests shared2 0.95 1.2 taskset -c "$C,$D" -- taskset -c "$C,$D"
    wants each2 && run_requests each2 0.95 1.2 taskset -c "$A,$B" -- taskset -c "$C,$D"
elif wants shared2 || wants each2; then
    echo "run.sh: the pinned request figures need taskset and four cores; skipped" >&2
fi
if wants busy; then
    # The busy loops' bound also bounds the measurement, so that no figure is
    # taken on a machine that has gone quiet.
    start_busy
    run_requests busy 0.9 1.2 timeout "$BUSY_SECONDS" --
    stop_busy
fi

# ---- Figure 6: idle CPU of the DLL under Wine ----------------------------------
# The Windows build of the idle benchmark (tavrin.dll with its socket-event
# idle path) under Wine against a Linux directory server. The program reports
# its own CPU time (GetProcessTimes); the details add what Linux counts for it
# and for the Wine server over the same window. Skipped without the mingw-w64
# tool chain or Wine (scripts/windows-test.sh installs both). The prefix has
# one persistent wineserver for the figure (scripts/wine.sh), whose CPU is
# counted; the program runs through scripts/wine.sh, which says so when Wine
# itself failed.
# shellcheck source=../scripts/wine.sh
source "$ROOT/scripts/wine.sh"
WINE=""
wine_find && WINE=$ROOT/scripts/wine.sh
WINBUILD=$BUILD/win
if [ "$QUICK" = 1 ]; then
    :
elif [ -z "$WINE" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    echo "run.sh: no Wine or mingw-w64 tool chain: the Wine idle figure is skipped" >&2
else
    echo "== tavrin_bench_idle (wine)" >>"$LOG"
    WINE_OK=1
    {
        cmake -S "$ROOT" -B "$WINBUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF &&
            cmake --build "$WINBUILD" -j "$JOBS" --target tavrin_bench_idle
    } >>"$LOG" 2>&1 || { echo "run.sh: the Windows build of the idle benchmark failed" >&2; WINE_OK=0; STATUS=1; }
    export WINEPREFIX=$WINBUILD/wineprefix WINEDEBUG=-all
    export TAVRIN_WINE_STEP="tavrin_bench_idle (wine)" TAVRIN_WINE_FAILURES=$WINBUILD/wine-failures.log
    : >"$TAVRIN_WINE_FAILURES"
    if [ "$WINE_OK" = 1 ]; then
        WINE_PREFIX_UP=1
        wine_prefix_start "$WINBUILD/wineprefix.log" >>"$LOG" 2>&1 ||
            { echo "run.sh: the Wine prefix or its wineserver could not be started ($WINBUILD/wineprefix.log)" >&2
              WINE_OK=0; STATUS=1; }
    fi
    if [ "$WINE_OK" = 1 ]; then
        WINESERVER_PID=$TAVRIN_WINE_SERVER_PID
        start_server
        if [ -z "$PORT" ]; then
            STATUS=1
        else
            WINE_OUT=$(mktemp)
            (cd "$WINBUILD/bench" && exec "$WINE" ./tavrin_bench_idle.exe --port "$PORT" --connections 1024 \
                --name wine_idle_cpu_1024) >"$WINE_OUT" 2>>"$LOG" &
            WINE_RUNNER_PID=$!
            # The CPU counted is the Wine process's, not its runner's.
            WINE_PID=$(wine_program_pid "$WINE_RUNNER_PID") || WINE_PID=$WINE_RUNNER_PID
            wait_line() { # wait_line TEXT: until the program printed it or ended
                while kill -0 "$WINE_RUNNER_PID" 2>/dev/null && ! tr -d '\r' <"$WINE_OUT" | grep -qx "$1"; do sleep 0.02; done
            }
            wait_line "idle window begins"
            T0=$(proc_ticks "$WINE_PID") S0=$(proc_ticks "$WINESERVER_PID") W0=$(date +%s.%N)
            wait_line "idle window ends"
            T1=$(proc_ticks "$WINE_PID") S1=$(proc_ticks "$WINESERVER_PID") W1=$(date +%s.%N)
            wait "$WINE_RUNNER_PID"
            WINE_RC=$?
            WINE_RUNNER_PID=
            tr -d '\r' <"$WINE_OUT" | grep '^wine_idle_cpu' | tee -a "$FIGURES"
            WINE_FAILURES=$(wine_step_failures "$TAVRIN_WINE_STEP")
            if [ -n "$WINE_FAILURES" ]; then
                echo "run.sh: tavrin_bench_idle: Wine failed, not the library: $WINE_FAILURES" >&2
                STATUS=1
            elif [ "$WINE_RC" != 0 ]; then
                echo "run.sh: tavrin_bench_idle under Wine could not run" >&2
                STATUS=1
            else
                awk -v t="$((T1 - T0))" -v s="$((S1 - S0))" -v a="$W0" -v b="$W1" -v hz="$CLK_TCK" 'BEGIN {
                    printf "  wine idle: seen from Linux over %.2f s: the program %.2f %%, the Wine server %.2f %% of one core\n",
                        b - a, t / hz / (b - a) * 100, s / hz / (b - a) * 100 }' >>"$LOG"
            fi
            rm -f "$WINE_OUT"
        fi
        stop_server
    fi
    if [ "$WINE_PREFIX_UP" = 1 ]; then
        wine_prefix_stop >>"$LOG" 2>&1 || STATUS=1
        WINE_PREFIX_UP=0
    fi
fi

# ---- Summary ------------------------------------------------------------------
# The request ratios in one table: median over the rounds (in process: over
# the repetitions) and the range MIN..MAX, and how busy the whole machine was
# while each setting ran (a quiet setting far above 15 % shared the machine).
{
    echo "Request ratios against the raw client: median (min..max over the rounds)"
    printf '  %-11s %-24s %-24s %-24s %s\n' setting "round trip text" "round trip binary" "CPU per request" \
        "machine busy"
    sed -n 's/^  ratios \([^:]*\): text \(.*\); binary \(.*\); cpu \(.*\)$/\1|\2|\3|\4/p' "$LOG" |
        while IFS='|' read -r name text binary cpu; do
            busy=$(sed -n "s/^  requests $name: the machine was \([0-9]*\) % busy.*/\1 %/p" "$LOG")
            printf '  %-11s %-24s %-24s %-24s %s\n' "$name" "$text" "$binary" "$cpu" "${busy:--}"
        done
    fig2() { sed -n "s/^  roundtrip_count_$1: .*; ratio \([0-9.]*\) ([0-9]* repetitions, \([0-9.]*\.\.[0-9.]*\)).*/\1 (\2)/p" "$LOG"; }
    printf '  %-11s %-24s %-24s %-24s %s\n' "in process" "$(fig2 text)" "$(fig2 binary)" "-" "-"
}
MET=$(grep -c ' met$' "$FIGURES")
MISSED=$(grep -c ' MISSED$' "$FIGURES")
{
    echo "Details (log: $LOG):"
    sed -n '/^Details/,/^== /{/^  /p}' "$LOG"
    grep -E '^  (machine|scale|cost|requests|busy host|wine)' "$LOG"
} >&2
echo "$MET targets met, $MISSED missed"
exit "$STATUS"
