#!/usr/bin/env bash
# The runner of scripts/wine.sh, with stand-ins for the Wine loader (no Wine
# needed): what a program writes and its exit status pass through, a
# "wine client error" is reported as Wine's with step and program, signals
# reach the program, and no program starts once the run's wineserver is gone.
#
#   tests/release/wine_runner_test.sh SCRIPTS_DIR
set -u
WINE_SH=$(cd "$1" && pwd)/wine.sh
WORK=$(mktemp -d)
HOLDER=""
cleanup() {
    [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; FAILED=1; }

# Stand-ins: the loader runs "$1" as a shell script (the "program"); the
# server program beside it is never called by the runner.
mkdir -p "$WORK/bin" "$WORK/prefix" "$WORK/tmp"
printf '#!/bin/sh\nexec /bin/sh "$@"\n' >"$WORK/bin/wine64"
printf '#!/bin/sh\nexit 0\n' >"$WORK/bin/wineserver"
chmod +x "$WORK/bin/wine64" "$WORK/bin/wineserver"
export TAVRIN_WINE=$WORK/bin/wine64 WINEPREFIX=$WORK/prefix TMPDIR=$WORK/tmp
export TAVRIN_WINE_FAILURES=$WORK/failures.log TAVRIN_WINE_STEP="step one"
unset TAVRIN_WINE_SERVER_PID

program() { # program NAME BODY: a program for the stand-in loader
    printf '%s\n' "$2" >"$WORK/$1"
}

# ---- output and exit status pass through, Wine's errors are named ----------
# name | program | exit | stdout | stderr must contain | failure recorded
cases=(
    "clean|printf 'out\r\n'; printf 'err\r\n' >&2; exit 7|7|out\r\n|err|"
    "client error|echo 'wine client error:0: recvmsg: Connection reset by peer' >&2; exit 1|1||Wine failed, not the program: step \"step one\", ./p-client-error: wine client error:0: recvmsg: Connection reset by peer|wine client error:0: recvmsg: Connection reset by peer"
    "split marker|printf 'wine cli' >&2; sleep 0.3; printf 'ent error:0: recv' >&2; sleep 0.3; printf 'msg: gone\n' >&2; exit 3|3||./p-split-marker: wine client error:0: recvmsg: gone|wine client error:0: recvmsg: gone"
    "error text of the program|echo 'client error: no wine here' >&2; exit 2|2||client error: no wine here|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name body want_rc want_out want_err want_record <<<"$c"
    exe=p-${name// /-}
    program "$exe" "$body"
    : >"$TAVRIN_WINE_FAILURES"
    (cd "$WORK" && "$WINE_SH" "./$exe") >"$WORK/out" 2>"$WORK/err"
    rc=$?
    ok=1
    [ "$rc" = "$want_rc" ] || { echo "  exit $rc, not $want_rc"; ok=0; }
    cmp -s "$WORK/out" <(printf "$want_out") || { echo "  standard output: $(od -c "$WORK/out" | head -n 2)"; ok=0; }
    grep -qF -- "$want_err" "$WORK/err" || { echo "  standard error lacks '$want_err':"; cat "$WORK/err"; ok=0; }
    if [ -n "$want_record" ]; then
        grep -qF -- "$want_record" "$WORK/failures.log" &&
            [ "$(wc -l <"$WORK/failures.log")" = 1 ] && [ "$(cut -f1,2 "$WORK/failures.log")" = "step one	./$exe" ] ||
            { echo "  failures file:"; cat "$WORK/failures.log"; ok=0; }
    else
        [ ! -s "$WORK/failures.log" ] || { echo "  a failure recorded:"; cat "$WORK/failures.log"; ok=0; }
        grep -q 'wine.sh:' "$WORK/err" && { echo "  the runner spoke:"; cat "$WORK/err"; ok=0; }
    fi
    [ "$ok" = 1 ] && pass "$name" || fail "$name"
done

# Standard input reaches the program.
program p-stdin 'read -r line; echo "got $line"'
got=$(echo hello | (cd "$WORK" && "$WINE_SH" ./p-stdin))
[ "$got" = "got hello" ] && pass "standard input" || fail "standard input: '$got'"

# The step names of the failures file, one step's lines apart.
# shellcheck source=../../scripts/wine.sh
source "$WINE_SH"
printf 'a\tx.exe\tone\nb\ty.exe\ttwo\na\tz.exe\tthree\n' >"$TAVRIN_WINE_FAILURES"
got=$(wine_step_failures a | tr '\n' ';')
[ "$got" = "x.exe: one;z.exe: three;" ] && pass "wine_step_failures" || fail "wine_step_failures: '$got'"

# ---- signals -------------------------------------------------------------------
# Ctrl-C of a program started in the background, where the shell leaves
# SIGINT ignored, and a plain kill: the runner hands each on to the program,
# which installs its handlers as Wine does, and exits with the program's
# status (42 and 43 here, so that a runner that died of the signal itself
# does not pass).
program p-signals 'exec python3 -c "
import signal, sys, time
signal.signal(signal.SIGINT, lambda s, f: sys.exit(42))
signal.signal(signal.SIGTERM, lambda s, f: sys.exit(43))
print(\"ready\", flush=True)
time.sleep(10)
"'
for sig in INT TERM; do
    (cd "$WORK" && exec "$WINE_SH" ./p-signals) >"$WORK/sig.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do grep -q ready "$WORK/sig.out" && break; sleep 0.05; done
    kill -"$sig" "$pid"
    wait "$pid"
    rc=$?
    want=42
    [ "$sig" = TERM ] && want=43
    [ "$rc" = "$want" ] && pass "SIG$sig reaches the program (exit $rc)" || fail "SIG$sig: exit $rc, not $want: $(cat "$WORK/sig.out")"
done
# A program killed by a signal that did not come through the runner: the
# runner says so and dies of the same signal (SIGKILL too, which it cannot
# set a handler for).
for sig in TERM KILL; do
    program p-dies "kill -$sig \$\$"
    { (cd "$WORK" && "$WINE_SH" ./p-dies) 2>"$WORK/dies.err"; } 2>/dev/null # no job notice
    rc=$?
    want=143
    [ "$sig" = KILL ] && want=137
    if [ "$rc" = "$want" ] && grep -q "./p-dies: the Wine process was killed by SIG$sig" "$WORK/dies.err"; then
        pass "a program killed by SIG$sig: said so, the runner too (exit $rc)"
    else
        fail "a program killed by SIG$sig: exit $rc: $(cat "$WORK/dies.err")"
    fi
done

# ---- the run's wineserver ---------------------------------------------------------
# A stand-in server: holds the lock of the prefix's server folder, as
# wineserver does (the folder named in the prefix, Debian's layout).
echo wine-test >"$WORK/prefix/wineserver"
dir=$WORK/tmp/wine-test/$(printf 'server-%x-%x' $(stat -c '%d %i' "$WORK/prefix"))
mkdir -p "$dir"
python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(60)
' "$dir/lock" >"$WORK/holder.out" &
HOLDER=$!
for _ in $(seq 1 100); do grep -q locked "$WORK/holder.out" && break; sleep 0.05; done
got=$(wine_server_pid)
[ "$got" = "$HOLDER" ] && pass "wine_server_pid finds the holder of the lock" || fail "wine_server_pid: '$got', not $HOLDER"

program p-ok 'echo ran'
: >"$TAVRIN_WINE_FAILURES"
got=$(cd "$WORK" && TAVRIN_WINE_SERVER_PID=$HOLDER "$WINE_SH" ./p-ok 2>&1)
[ "$got" = ran ] && pass "runs while the run's server is there" || fail "with the run's server: '$got'"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
got=$(cd "$WORK" && TAVRIN_WINE_SERVER_PID=$HOLDER "$WINE_SH" ./p-ok 2>&1)
rc=$?
if [ "$rc" = 125 ] && ! grep -q '^ran$' <<<"$got" && grep -q "the wineserver of the run (pid $HOLDER) is gone" <<<"$got" &&
    grep -q "^step one	./p-ok	the wineserver of the run (pid $HOLDER) is gone" "$TAVRIN_WINE_FAILURES"; then
    pass "no program starts once the run's server has gone"
else
    fail "after the server had gone: exit $rc: $got"
fi
HOLDER=""

[ "$FAILED" = 0 ] && echo "wine_runner_test: all passed" || echo "wine_runner_test: FAILED"
exit "$FAILED"
