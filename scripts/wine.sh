#!/usr/bin/env bash
# Wine for the project's scripts and tests: one wineserver for a whole run,
# and Wine's own failures told apart from the programs'.
#
# A wineserver ends as soon as its last client has gone (Debian's wineserver
# wrapper passes -p0); a Wine program that starts in that moment reaches a
# server on its way out and dies with "wine client error:...: recvmsg:
# Connection reset by peer". So a run boots its prefix, waits until the
# server of wineboot has ended (the prefix is then written and settled),
# starts one persistent server (wineserver -p) before its first program and
# stops it (wineserver -k, this prefix's only) after its last one.
#
# Sourced (WINEPREFIX exported by the caller):
#   wine_find              sets TAVRIN_WINE (the loader) and
#                          TAVRIN_WINESERVER (the server program next to it)
#   wine_prefix_start LOG  boots WINEPREFIX unless it is booted already, then
#                          starts its persistent server; exports
#                          TAVRIN_WINE_SERVER_PID; Wine's output goes to
#                          LOG (emptied first)
#   wine_prefix_stop       stops the server of WINEPREFIX, if one runs
#   wine_server_pid        prints the process id of the server of WINEPREFIX
#   wine_step NAME         names the step that the next programs belong to
#   wine_step_failures NAME  prints the Wine failures recorded for a step
#   wine_program_pid PID   the Wine process that the runner PID started
#
# Run:
#   scripts/wine.sh PROGRAM [ARGS...]  runs PROGRAM under Wine (the runner)
#   scripts/wine.sh --start | --stop   wine_prefix_start / wine_prefix_stop
#                                      (the fixture of ctest's Wine tests)
#
# The runner passes standard input and output through untouched and standard
# error through a pipe that it watches; signals sent to it go on to the Wine
# program, and it exits as the program did. It refuses to start a program
# when TAVRIN_WINE_SERVER_PID names a server that is no longer the prefix's.
# A program that prints "wine client error:" failed in Wine, not in itself:
# the runner says so on standard error, naming the step (TAVRIN_WINE_STEP)
# and the program, and adds a line to TAVRIN_WINE_FAILURES (a file) when set.
# Nothing is retried.

# The runner and the server lookup (python3, which the Windows packages of
# scripts/deps.sh bring; the system's own, so that no version-manager shim
# stands between the runner and its caller).
TAVRIN_WINE_PYTHON=/usr/bin/python3
[ -x "$TAVRIN_WINE_PYTHON" ] || TAVRIN_WINE_PYTHON=python3
# shellcheck disable=SC2016
TAVRIN_WINE_PY='
import os, select, signal, sys, time

MARK = b"wine client error:"

def server_pid(prefix):
    """The live wineserver of a prefix: the holder of its lock."""
    try:
        st = os.stat(prefix)
    except OSError:
        return None
    name = "server-%x-%x" % (st.st_dev, st.st_ino)
    bases = []
    try:  # Debian keeps the server folder in a temporary folder named in the prefix
        with open(os.path.join(prefix, "wineserver")) as f:
            bases.append(os.path.join(os.environ.get("TMPDIR") or "/tmp", f.read().strip()))
    except OSError:
        pass
    bases.append("/tmp/.wine-%d" % os.getuid())
    for base in bases:
        try:
            lk = os.stat(os.path.join(base, name, "lock"))
        except OSError:
            continue
        want = "%02x:%02x:%d" % (os.major(lk.st_dev), os.minor(lk.st_dev), lk.st_ino)
        with open("/proc/locks") as f:
            for line in f:
                w = line.split()
                if len(w) >= 6 and w[1] == "POSIX" and w[3] == "WRITE" and w[5] == want:
                    return int(w[4])
    return None

def say(text):
    os.write(2, ("wine.sh: %s\n" % text).encode(errors="replace"))

def record(step, program, what):
    path = os.environ.get("TAVRIN_WINE_FAILURES")
    if path:
        with open(path, "a") as f:
            f.write("%s\t%s\t%s\n" % (step, program, what))

def run(argv):
    wine, program = argv[0], argv[1]
    step = os.environ.get("TAVRIN_WINE_STEP") or "(no step named)"
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    want = os.environ.get("TAVRIN_WINE_SERVER_PID")
    if want:
        have = server_pid(prefix)
        if str(have) != want:
            what = "the wineserver of the run (pid %s) is gone (now: %s); not started" % (want, have or "none")
            say("Wine failed, not the program: step \"%s\", %s: %s" % (step, program, what))
            record(step, program, what)
            return 125
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.dup2(w, 2)
            os.close(w)
            os.execv(wine, argv)
        finally:
            os._exit(127)
    os.close(w)
    forwarded = set()
    def forward(sig, frame):
        forwarded.add(sig)
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(sig, forward)
    tail = b""
    found = None
    status = None
    deadline = None
    out_ok = True
    while True:
        ready, _, _ = select.select([r], [], [], 0.1)
        if ready:
            data = os.read(r, 65536)
            if not data:
                break
            left = data
            while out_ok and left:
                try:
                    left = left[os.write(2, left):]
                except OSError:
                    out_ok = False
            if found is None:
                scan = tail + data
                at = scan.find(MARK)
                if at >= 0:
                    found = scan[at:]
                tail = scan[1 - len(MARK):]
            elif b"\n" not in found and len(found) < 400:
                found += data
        if status is not None and time.monotonic() > deadline:
            break  # something that the program left behind holds the pipe
        if status is None:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                deadline = time.monotonic() + 1.0
    os.close(r)
    if status is None:
        status = os.waitpid(pid, 0)[1]
    if found is not None:
        line = found.split(b"\n")[0][:300].decode(errors="replace").rstrip("\r")
        now = server_pid(prefix)
        if want:
            about = "the wineserver of the run (pid %s) %s" % (want, "still runs" if str(now) == want else "has gone")
        else:
            about = "wineserver now: %s" % (now or "none")
        what = "%s (%s)" % (line, about)
        say("Wine failed, not the program: step \"%s\", %s: %s" % (step, program, what))
        record(step, program, what)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig not in forwarded:
            # Not a signal that came through here: the wineserver kills a
            # process it takes for ended with SIGKILL, and so may anything else.
            try:
                name = signal.Signals(sig).name
            except ValueError:
                name = "signal %d" % sig
            say("step \"%s\", %s: the Wine process was killed by %s (%d), which did not come through the runner"
                % (step, program, name, sig))
        try:
            signal.signal(sig, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL and SIGSTOP keep their default anyway
        os.kill(os.getpid(), sig)
        return 128 + sig
    return os.waitstatus_to_exitcode(status)

if sys.argv[1] == "pid":
    pid = server_pid(os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine"))
    if pid is None:
        sys.exit(1)
    print(pid)
else:
    sys.exit(run(sys.argv[2:]))
'

wine_find() {
    if [ -n "${TAVRIN_WINE:-}" ] && [ -x "$TAVRIN_WINE" ]; then
        :
    elif [ -x /usr/lib/wine/wine64 ]; then
        TAVRIN_WINE=/usr/lib/wine/wine64
    elif command -v wine64 >/dev/null 2>&1; then
        TAVRIN_WINE=$(command -v wine64)
    elif command -v wine >/dev/null 2>&1; then
        TAVRIN_WINE=$(command -v wine)
    else
        return 1
    fi
    # The server that the loader itself would start: the one beside it.
    TAVRIN_WINESERVER=${TAVRIN_WINE%/*}/wineserver
    [ -x "$TAVRIN_WINESERVER" ] || TAVRIN_WINESERVER=$(command -v wineserver) || return 1
    export TAVRIN_WINE TAVRIN_WINESERVER
}

wine_server_pid() {
    "$TAVRIN_WINE_PYTHON" -c "$TAVRIN_WINE_PY" pid
}

wine_step() {
    export TAVRIN_WINE_STEP=$1
}

wine_step_failures() {
    [ -n "${TAVRIN_WINE_FAILURES:-}" ] && [ -f "$TAVRIN_WINE_FAILURES" ] || return 0
    awk -F '\t' -v step="$1" '$1 == step { print $2 ": " $3 }' "$TAVRIN_WINE_FAILURES"
}

wine_program_pid() {
    local pid=$1 child loader i
    loader=$(readlink -f "$TAVRIN_WINE")
    for i in $(seq 1 250); do
        # The runner's child once it is the loader (before that, the runner
        # may still be the shell, with children of its own).
        for child in $(cat "/proc/$pid/task/$pid/children" 2>/dev/null); do
            [ "$(readlink -f "/proc/$child/exe" 2>/dev/null)" = "$loader" ] && { echo "$child"; return 0; }
        done
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

wine_prefix_stop() {
    [ -n "${WINEPREFIX:-}" ] || return 0
    local pid
    pid=$(wine_server_pid) || { unset TAVRIN_WINE_SERVER_PID; return 0; }
    # SIGINT first; the server program sends SIGKILL itself after about 10 s.
    "$TAVRIN_WINESERVER" -k 2>/dev/null
    timeout 30 "$TAVRIN_WINESERVER" -w 2>/dev/null
    unset TAVRIN_WINE_SERVER_PID
    if wine_server_pid >/dev/null; then
        echo "wine.sh: the wineserver of $WINEPREFIX (pid $pid) did not stop" >&2
        return 1
    fi
    echo "wineserver: pid $pid stopped"
}

wine_prefix_start() {
    local log=$1 pid
    [ -n "${WINEPREFIX:-}" ] || { echo "wine.sh: WINEPREFIX is not set" >&2; return 1; }
    : >"$log" || return 1
    export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
    wine_find || { echo "wine.sh: no Wine loader found" >&2; return 1; }
    # A server left by an earlier run of this prefix (a killed script).
    wine_prefix_stop || return 1
    if [ ! -d "$WINEPREFIX/drive_c" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$TAVRIN_WINE" wineboot -i </dev/null >>"$log" 2>&1 ||
            { cat "$log" >&2; echo "wine.sh: wineboot -i failed" >&2; return 1; }
    fi
    # What wineboot started goes on for a few seconds after it returns; its
    # server ends when all that has ended and the registry is written.
    if ! timeout 120 "$TAVRIN_WINESERVER" -w; then
        echo "wine.sh: the wineserver of wineboot did not end within 120 s" >&2
        return 1
    fi
    "$TAVRIN_WINESERVER" -p >>"$log" 2>&1 || { cat "$log" >&2; echo "wine.sh: wineserver -p failed" >&2; return 1; }
    pid=$(wine_server_pid) || { echo "wine.sh: the persistent wineserver is not running" >&2; return 1; }
    # The first program under a new server starts the prefix's services,
    # which inherit its standard error for the server's life: this one's goes
    # to the log, not into the pipe of a test's program.
    "$TAVRIN_WINE" wineboot </dev/null >>"$log" 2>&1 ||
        { cat "$log" >&2; echo "wine.sh: wineboot under the persistent server failed" >&2; return 1; }
    if grep -q 'wine client error:' "$log"; then
        cat "$log" >&2
        echo "wine.sh: Wine failed while the prefix was made (wine client error above)" >&2
        return 1
    fi
    export TAVRIN_WINE_SERVER_PID=$pid
    echo "wineserver: pid $pid, persistent, for $WINEPREFIX"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case ${1:-} in
    --start)
        wine_prefix_start "${WINEPREFIX%/}.log"
        ;;
    --stop)
        wine_find || exit 1
        wine_prefix_stop
        ;;
    "" | -*)
        echo "usage: scripts/wine.sh PROGRAM [ARGS...] | --start | --stop" >&2
        exit 2
        ;;
    *)
        wine_find || { echo "wine.sh: no Wine loader found" >&2; exit 127; }
        exec "$TAVRIN_WINE_PYTHON" -c "$TAVRIN_WINE_PY" run "$TAVRIN_WINE" "$@"
        ;;
    esac
fi
