#!/usr/bin/env python3
"""The dissector on real traffic: tcpdump on the loopback interface captures
the probe's requests against the reference server (both framings), and
tshark's decode must account for every byte of the stream, with the answers
the device table gives.

Needs tcpdump with the right to capture on lo (root, or the capture
capabilities); exits 77 (skipped) when it cannot capture.

Usage: live_capture_test.py PATH-TO-tavrin.lua PATH-TO-tavrin PATH-TO-tavrin-dirserver PATH-TO-devices.csv
Set TAVRIN_KEEP_PCAP=DIR to keep the capture and a verbose decode there.
"""

import csv
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def devices(path):
    rows = [line for line in open(path, encoding="utf-8") if not line.startswith("#")]
    return list(csv.DictReader(rows))


def decode(lua, pcap, fields):
    cmd = ["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua, "-T", "fields", "-E", "occurrence=a",
           "-E", "aggregator=\x1f", "-e", "tcp.len"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    values = {f: [] for f in ["tcp.len"] + fields}
    for line in out.splitlines():
        for f, col in zip(["tcp.len"] + fields, line.split("\t")):
            if col != "":
                values[f] += col.split("\x1f")
    return values


def main():
    lua, probe, server, table = (os.path.abspath(a) for a in sys.argv[1:5])
    missing = [tool for tool in ("tshark", "tcpdump") if not shutil.which(tool)]
    if missing:
        print("skipped: %s not installed (apt-get install %s, or scripts/deps.sh as root)" %
              (" and ".join(missing), " ".join(missing)))
        return SKIP
    tmp = tempfile.mkdtemp()
    pcap = os.path.join(tmp, "demo.pcap")
    srv = subprocess.Popen([server, "--port", "0", "--devices", table], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    dump = None
    try:
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)$", srv.stdout.readline().strip())
        if not m:
            print("FAIL: no ready line from the server")
            return 1
        port = int(m.group(1))
        dump_err = open(os.path.join(tmp, "tcpdump.err"), "w+")
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "--immediate-mode", "-n", "-s", "0", "-w", pcap, "tcp port %d" % port],
                                stdout=subprocess.DEVNULL, stderr=dump_err)
        if not wait_for(lambda: "listening on" in open(dump_err.name).read() or dump.poll() is not None, 10) or \
                dump.poll() is not None:
            print("skipped: tcpdump cannot capture on lo: " + open(dump_err.name).read().strip())
            return SKIP
        target = "127.0.0.1:%d" % port
        runs = [["count"], ["--binary", "count"], ["list"], ["--binary", "list"], ["query", "NVS-1001"],
                ["--binary", "query", "Cam-East", "--name"], ["version"]]
        for args in runs:
            run = subprocess.run([probe, "--server", target] + args, capture_output=True, text=True, timeout=30)
            if run.returncode != 0:
                print("FAIL: tavrin %s exits %d: %s" % (" ".join(args), run.returncode, run.stderr))
                return 1
        # The last segments reach the capture file before tcpdump stops.
        time.sleep(0.5)
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
    finally:
        if dump and dump.poll() is None:
            dump.kill()
        srv.send_signal(signal.SIGTERM)
        srv.wait(timeout=10)

    table_rows = devices(table)
    fields = ["tavrin.frame.length", "tavrin.record.length", "tavrin.skipped", "tavrin.text.command",
              "tavrin.text.count", "tavrin.record.command", "tavrin.record.value", "tavrin.record.reply",
              "tavrin.record.name", "tavrin.record.id", "tavrin.record.version"]
    v = decode(lua, pcap, fields)
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: decoded %r, expected %r" % (what, got, want))

    payload = sum(int(n) for n in v["tcp.len"])
    units = sum(int(n) for n in v["tavrin.frame.length"] + v["tavrin.record.length"])
    check("bytes in units", units, payload)
    check("skipped", v["tavrin.skipped"], [])
    check("text commands", v["tavrin.text.command"][:2], ["GETNVSHOSTNUM", "NVSNUM"])
    check("text count", v["tavrin.text.count"][:1], [str(len(table_rows))])
    replies = [(c, val) for c, val, r in zip(v["tavrin.record.command"], v["tavrin.record.value"],
                                             v["tavrin.record.reply"]) if r == "1"]
    check("binary count", replies[0], ("306", str(len(table_rows))))
    check("list replies", sum(1 for c, _ in replies if c == "307"), len(table_rows))
    names = [n for n in v["tavrin.record.name"] if n]
    check("list names", names[:len(table_rows)], [r["name"] for r in table_rows])
    check("query answer", names[len(table_rows):], ["cam-east", "Cam-East"])
    check("version", v["tavrin.record.version"], ["tavrin-dirserver 3.1.0.1"])

    keep = os.environ.get("TAVRIN_KEEP_PCAP")
    if keep:
        shutil.copy(pcap, os.path.join(keep, "demo.pcap"))
        with open(os.path.join(keep, "demo.txt"), "w") as out:
            subprocess.run(["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua], stdout=out,
                           stderr=subprocess.DEVNULL)
    shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print("ok: %d bytes in %d units" % (payload, len(v["tavrin.frame.length"]) + len(v["tavrin.record.length"]))
          if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
