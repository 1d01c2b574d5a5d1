#!/usr/bin/env python3
"""The dissector on real traffic captured by tcpdump on the loopback interface.

  commands  the probe's requests, one process each, against tavrin-dirserver
            on an ephemeral port: count, list, query and version on both
            framings.
  demo      `tavrin demo`, which starts its own servers and runs every request
            of the library; its ports are read from its output.

In both, tshark's decode must account for every byte of the captured streams
(no byte skipped, the unit lengths add up to the TCP payload) and show the
answers the device table gives.

Needs tcpdump with the right to capture on lo (root, or the capture
capabilities); exits 77 (skipped) with the reason when it cannot capture.

Usage: live_capture_test.py commands|demo PATH-TO-tavrin.lua PATH-TO-tavrin PATH-TO-tavrin-dirserver PATH-TO-devices.csv
Set TAVRIN_KEEP_PCAP=DIR to keep the capture and a decode of it there.
"""

import csv
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
NETNS_ENV = "TAVRIN_LIVE_NETNS"


class Skip(Exception):
    pass


class Dropped(Exception):
    """The kernel dropped packets: the capture is not the whole stream."""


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


class Capture:
    """tcpdump on lo writing to a file while the with-block runs."""

    def __init__(self, pcap, bpf):
        self.pcap = pcap
        self.bpf = bpf
        self.proc = None

    def __enter__(self):
        err = self.pcap + ".err"
        self.err = open(err, "w+")
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "--immediate-mode", "-B", "16384", "-n", "-s",
                                      "0", "-w", self.pcap, self.bpf], stdout=subprocess.DEVNULL, stderr=self.err)
        started = wait_for(lambda: "listening on" in open(err).read() or self.proc.poll() is not None, 10)
        if not started or self.proc.poll() is not None:
            text = open(err).read().strip()
            self.close()
            raise Skip("tcpdump cannot capture on lo%s: %s" %
                       ("" if os.geteuid() == 0 else " (not root)", text or "no start within 10 s"))
        return self

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            # The last segments reach the capture file before tcpdump stops.
            time.sleep(0.5)
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.close()
        if exc[0] is None:
            m = re.search(r"(\d+) packets? dropped by kernel", open(self.pcap + ".err").read())
            if m is None or int(m.group(1)) != 0:
                raise Dropped(m.group(0) if m else "tcpdump gave no drop count")
        return False


def port_filter(ports):
    return " || ".join("tcp.port == %d" % p for p in sorted(ports))


def decode(lua, pcap, fields, ports):
    """Every value of every field, in packet order, on the given TCP ports."""
    flt = port_filter(ports)
    cmd = ["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua, "-Y", flt, "-T", "fields", "-E", "occurrence=a",
           "-E", "aggregator=\x1f", "-e", "tcp.len"]
    for f in fields:
        cmd += ["-e", f]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError("tshark exits %d: %s" % (run.returncode, run.stderr.strip()))
    out = run.stdout
    values = {f: [] for f in ["tcp.len"] + fields}
    for line in out.splitlines():
        for f, col in zip(["tcp.len"] + fields, line.split("\t")):
            if col != "":
                values[f] += col.split("\x1f")
    return values


def keep(lua, pcap, ports, name):
    where = os.environ.get("TAVRIN_KEEP_PCAP")
    if not where:
        return
    shutil.copy(pcap, os.path.join(where, name + ".pcap"))
    flt = port_filter(ports)
    with open(os.path.join(where, name + ".txt"), "w") as out:
        subprocess.run(["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua, "-Y", flt], stdout=out,
                       stderr=subprocess.DEVNULL)


FIELDS = ["tavrin.frame.length", "tavrin.record.length", "tavrin.skipped", "tavrin.text.command",
          "tavrin.text.count", "tavrin.text.item", "tavrin.record.command", "tavrin.record.value",
          "tavrin.record.reply", "tavrin.record.name", "tavrin.record.id", "tavrin.record.version"]


def whole_stream(v, check):
    """Every captured payload byte lies in a decoded unit."""
    payload = sum(int(n) for n in v["tcp.len"])
    units = sum(int(n) for n in v["tavrin.frame.length"] + v["tavrin.record.length"])
    check("bytes in units", units, payload)
    check("skipped", v["tavrin.skipped"], [])
    return payload


def replies(v):
    return [(c, val) for c, val, r in zip(v["tavrin.record.command"], v["tavrin.record.value"],
                                          v["tavrin.record.reply"]) if r == "1"]


def commands(lua, probe, server, table, tmp, check):
    pcap = os.path.join(tmp, "commands.pcap")
    rows = devices(table)
    srv = subprocess.Popen([server, "--port", "0", "--devices", table], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        m = re.match(r"listening on 127\.0\.0\.1:(\d+)$", srv.stdout.readline().strip())
        if not m:
            raise RuntimeError("no ready line from the server")
        port = int(m.group(1))
        with Capture(pcap, "tcp port %d" % port):
            target = "127.0.0.1:%d" % port
            for args in [["count"], ["--binary", "count"], ["list"], ["--binary", "list"], ["query", "NVS-1001"],
                         ["--binary", "query", "Cam-East", "--name"], ["version"]]:
                run = subprocess.run([probe, "--server", target] + args, capture_output=True, text=True,
                                     timeout=30)
                if run.returncode != 0:
                    raise RuntimeError("tavrin %s exits %d: %s" % (" ".join(args), run.returncode, run.stderr))
    finally:
        srv.send_signal(signal.SIGTERM)
        srv.wait(timeout=10)

    v = decode(lua, pcap, FIELDS, [port])
    payload = whole_stream(v, check)
    check("text commands", v["tavrin.text.command"][:2], ["GETNVSHOSTNUM", "NVSNUM"])
    check("text count", v["tavrin.text.count"][:1], [str(len(rows))])
    got = replies(v)
    check("binary count", got[:1], [("306", str(len(rows)))])
    check("list replies", sum(1 for c, _ in got if c == "307"), len(rows))
    names = [n for n in v["tavrin.record.name"] if n]
    check("list names", names[:len(rows)], [r["name"] for r in rows])
    check("query answer", names[len(rows):], ["cam-east", "Cam-East"])
    check("version", v["tavrin.record.version"], ["tavrin-dirserver 3.2.0.0"])
    keep(lua, pcap, [port], "commands")
    return payload, len(v["tavrin.frame.length"]) + len(v["tavrin.record.length"])


def demo(lua, probe, table, tmp, check):
    pcap = os.path.join(tmp, "demo.pcap")
    rows = devices(table)
    # The demo picks its ports when it starts: everything on lo is captured and
    # the decode keeps the demo's ports only.
    with Capture(pcap, "tcp"):
        run = subprocess.run([probe, "demo"], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise RuntimeError("tavrin demo exits %d: %s" % (run.returncode, run.stderr))
    m = re.search(r"server\s+127\.0\.0\.1:(\d+)", run.stdout)
    if not m:
        raise RuntimeError("no server line in the demo's output")
    ports = {int(m.group(1))} | {int(p) for p in re.findall(r'HostIPStartup\("127\.0\.0\.1", (\d+)\)', run.stdout)}

    v = decode(lua, pcap, FIELDS, ports)
    payload = whole_stream(v, check)
    words = set(v["tavrin.text.command"])
    for word in ["GETNVSHOSTNUM", "NVSNUM", "GETNVSHOSTLIST", "NVSLIST", "GETNVSBYID", "CONNECTNVS", "CONNECTINFO",
                 "USERINVALID", "PROXYINVALID", "FACTORYIDINVALID", "TIMEOUT"]:
        check("text command %s seen" % word, word in words, True)
    requests = [c for c, r in zip(v["tavrin.record.command"], v["tavrin.record.reply"]) if r == "0"]
    check("record requests", sorted(set(requests)), ["205", "306", "307", "308"])
    got = replies(v)
    # Every count, query and version request has its answer, "not found"
    # replies (176 bytes, value 0) on the demo's second server included.
    for command in ["205", "306", "308"]:
        check("replies to %s" % command, sum(1 for c, _ in got if c == command), requests.count(command))
    check("binary count", [val for c, val in got if c == "306"][:1], [str(len(rows))])
    check("binary list replies", sum(1 for c, _ in got if c == "307"), len(rows))
    # Each row's list entry shows as its six items, one after the other.
    items = "\x1e" + "\x1e".join(v["tavrin.text.item"]) + "\x1e"
    missing = [r["id"] for r in rows
               if "\x1e" + "\x1e".join(r["list%d" % i] for i in range(6)) + "\x1e" not in items]
    check("text list entries missing", missing, [])
    check("version", v["tavrin.record.version"], ["tavrin-dirserver 3.2.0.0"])
    keep(lua, pcap, ports, "demo")
    return payload, len(v["tavrin.frame.length"]) + len(v["tavrin.record.length"])


def loopback_up():
    """Sets the up flag of lo (a new network namespace starts with it down)."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def in_own_namespace():
    """Runs this test again in a network namespace of its own, where lo
    carries nothing but this test's traffic: on a busy machine other
    programs' loopback traffic would otherwise fill the capture and make the
    kernel drop packets. None when no namespace can be made (not root, no
    unshare): the test then captures on the shared lo."""
    if os.environ.get(NETNS_ENV) or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return None
    sys.stdout.flush()
    return subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=dict(os.environ, **{NETNS_ENV: "1"})).returncode


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("commands", "demo"):
        print(__doc__)
        return 2
    mode = sys.argv[1]
    lua, probe, server, table = (os.path.abspath(a) for a in sys.argv[2:6])
    missing = [tool for tool in ("tshark", "tcpdump") if not shutil.which(tool)]
    if missing:
        print("skipped: %s not installed (apt-get install %s, or scripts/test.sh as root installs them)" %
              (" and ".join(missing), " ".join(missing)))
        return SKIP
    rc = in_own_namespace()
    if rc is not None:
        return rc
    if os.environ.get(NETNS_ENV):
        loopback_up()
        print("capturing in a network namespace of its own")
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: decoded %r, expected %r" % (what, got, want))

    tmp = tempfile.mkdtemp()
    try:
        # Other traffic on lo can make the kernel drop packets of ours; such
        # a capture proves nothing, so it is taken again.
        for attempt in range(1, 4):
            try:
                if mode == "commands":
                    payload, units = commands(lua, probe, server, table, tmp, check)
                else:
                    payload, units = demo(lua, probe, table, tmp, check)
                break
            except Dropped as d:
                print("capture %d incomplete: %s" % (attempt, d))
        else:
            raise Skip("the kernel dropped packets in every capture")
    except Skip as s:
        print("skipped: %s" % s)
        return SKIP
    except (RuntimeError, subprocess.SubprocessError) as e:
        print("FAIL %s: %s" % (mode, e))
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    print("ok: %d bytes in %d units" % (payload, units) if not failures else "%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
