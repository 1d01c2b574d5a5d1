#!/usr/bin/env python3
"""What an idle tavrin-dirserver costs while it holds many idle clients.

Starts the server on an ephemeral loopback port, opens N connections that
send nothing, waits for them to settle, then reads the server's CPU time from
/proc over a measuring window and reports it as a share of one core. At the
end one more client asks for the device count, to show that the server still
answers (and how long that took).

    bench/dirserver_idle.py PATH-TO-tavrin-dirserver [--clients N] [--seconds S]
                            [-- SERVER-ARGS...]

Linux only (reads /proc). Prints one line per figure.
"""
import argparse
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def threads_and_rss(pid):
    threads = rss_kb = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    return threads, rss_kb


def count_request():
    rec = bytearray(176)
    struct.pack_into("<IIII", rec, 0, 225, 176, 306, 0)
    return bytes(rec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=10.0)
    argv = sys.argv[1:]
    rest = argv[argv.index("--") + 1:] if "--" in argv else []
    args = ap.parse_args(argv[:len(argv) - len(rest) - (1 if "--" in argv else 0)])
    args.rest = rest

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    proc = subprocess.Popen([args.server, "--port", "0", *args.rest], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            sys.exit(f"no ready line: {line!r}")
        port = int(line.rsplit(":", 1)[1])

        clients = []
        t0 = time.monotonic()
        for i in range(args.clients):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
            except OSError as e:
                print(f"connect {i} failed: {e}", file=sys.stderr)
                s.close()
                break
            clients.append(s)
        print(f"clients connected: {len(clients)} in {time.monotonic() - t0:.1f} s")
        time.sleep(2.0)  # let the accept and connection threads settle

        c0, w0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(args.seconds)
        c1, w1 = cpu_seconds(proc.pid), time.monotonic()
        threads, rss_kb = threads_and_rss(proc.pid)
        print(f"idle CPU: {100.0 * (c1 - c0) / (w1 - w0):.1f} % of one core over {w1 - w0:.1f} s")
        print(f"server threads: {threads}, resident memory: {rss_kb / 1024:.0f} MiB")

        t = time.monotonic()
        late = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        late.settimeout(10.0)
        try:
            late.connect(("127.0.0.1", port))
            late.sendall(count_request())
            got = b""
            while len(got) < 176:
                chunk = late.recv(176 - len(got))
                if not chunk:
                    break
                got += chunk
            if len(got) == 176:
                value = struct.unpack_from("<I", got, 12)[0]
                print(f"new client: answered (count {value}) in {1000 * (time.monotonic() - t):.0f} ms")
            else:
                print(f"new client: closed after {len(got)} bytes, {1000 * (time.monotonic() - t):.0f} ms")
        except OSError as e:
            print(f"new client: {e} after {1000 * (time.monotonic() - t):.0f} ms")
        finally:
            late.close()
        for s in clients:
            s.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
