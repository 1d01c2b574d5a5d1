#!/usr/bin/env python3
"""The Wireshark dissector against captures written from known units.

Each case builds the units of one TCP connection on 127.0.0.1 (command
frames, directory records, garbage), cuts them into TCP segments, writes a
pcap file, decodes it with tshark and the dissector, and compares every
tavrin field of every packet with what the units carried. A unit shows in
the packet that carries its last byte.

Usage: dissector_test.py PATH-TO-tavrin.lua [CHECK...]
       dissector_test.py --list
"""

import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcapgen import Connection  # noqa: E402

FRAME_MAGIC = 0xF5EAF5F1
RECORD_MAGIC = 225

# Every field the comparison reads, in this order; the experts count their
# occurrences.
FIELDS = [
    "tavrin.frame.magic", "tavrin.frame.seq", "tavrin.frame.length", "tavrin.frame.reserved",
    "tavrin.frame.body_length",
    "tavrin.text.body", "tavrin.text.command", "tavrin.text.word", "tavrin.text.item", "tavrin.text.count",
    "tavrin.text.terminated", "tavrin.text.trailing",
    "tavrin.record.magic", "tavrin.record.length", "tavrin.record.command", "tavrin.record.value",
    "tavrin.record.reply", "tavrin.record.client1", "tavrin.record.client2", "tavrin.record.name",
    "tavrin.record.address", "tavrin.record.address_part1", "tavrin.record.address_part2",
    "tavrin.record.info1", "tavrin.record.info2", "tavrin.record.info3", "tavrin.record.id",
    "tavrin.record.time", "tavrin.record.version", "tavrin.record.list_arg", "tavrin.record.list_arg2",
    "tavrin.record.param", "tavrin.record.payload", "tavrin.skipped",
]
EXPERTS = [
    "tavrin.skipped.expert", "tavrin.frame.length.invalid", "tavrin.frame.body_length.mismatch",
    "tavrin.record.length.invalid", "tavrin.record.length.unheld", "tavrin.text.unterminated",
    "tavrin.text.list_too_long",
]
AGGREGATOR = "\x1f"


# ---- Units -------------------------------------------------------------------

class Piece:
    """Bytes on one side's stream and the field values a decoder must show for them."""

    def __init__(self, data, fields):
        self.data = bytes(data)
        self.fields = fields  # list of (field, value text), in tree order


def escaped(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def frame_bytes(body, seq=0, flen=None, blen=None):
    flen = 20 + len(body) if flen is None else flen
    blen = len(body) if blen is None else blen
    return struct.pack("<IHH4s4sHH", FRAME_MAGIC, seq, flen, b"", b"", 0, blen) + body


def text(words, seq=0, items=None, count=None, terminator=True, trailing=b"", blen=None, after_nul=None):
    """A command frame whose body is the words joined by tabs, the terminator
    and the trailing bytes. items: {word index: [items]} for list fields.
    after_nul: bytes behind a NUL that ends the body early (the receiver
    reads none of them)."""
    body = "\t".join(words).encode() + (b"\n\n\n" if terminator else b"") + trailing
    wire = body if after_nul is None else body + b"\0" + after_nul
    fields = [("tavrin.frame.magic", "0xf5eaf5f1"), ("tavrin.frame.seq", str(seq)),
              ("tavrin.frame.length", str(20 + len(wire))), ("tavrin.frame.reserved", "00" * 10),
              ("tavrin.frame.body_length", str(len(wire) if blen is None else blen)),
              ("tavrin.text.body", escaped(body.decode()))]
    if blen is not None and blen != len(wire):
        fields.append(("tavrin.frame.body_length.mismatch", "1"))
    fields.append(("tavrin.text.terminated", "1" if terminator else "0"))
    if trailing:
        fields.append(("tavrin.text.trailing", trailing.hex()))
    if not terminator:
        fields.append(("tavrin.text.unterminated", "1"))
    if len(words) > 1:
        fields.append(("tavrin.text.command", words[1]))
    if count is not None:
        fields.append(("tavrin.text.count", str(count)))
        if count > 8 and words[1] == "NVSLIST":
            fields.append(("tavrin.text.list_too_long", "1"))
    for i, w in enumerate(words):
        fields.append(("tavrin.text.word", w))
        for it in (items or {}).get(i, []):
            fields.append(("tavrin.text.item", it))
    return Piece(frame_bytes(wire, seq, blen=blen), fields)


def slot(s, width):
    b = s.encode()
    assert len(b) < width
    return b + b"\0" * (width - len(b))


def record(command, value=0, reply=False, client1="", client2="", name="", param=b"", payload=b"", length=None,
           param_fields=None, payload_fields=()):
    """A directory record; param_fields and payload_fields are what the
    parameter slot and the payload decode to (by default the slot shows as
    its 64 raw bytes)."""
    body = slot(client1, 32) + slot(client2, 32) + slot(name, 32) + param.ljust(64, b"\0") + payload
    length = 16 + len(body) if length is None else length
    data = struct.pack("<IIIi", RECORD_MAGIC, length, command, value) + body
    fields = [("tavrin.record.magic", "225"), ("tavrin.record.length", str(length)),
              ("tavrin.record.command", str(command)), ("tavrin.record.value", str(value)),
              ("tavrin.record.reply", "1" if reply else "0"), ("tavrin.record.client1", client1),
              ("tavrin.record.client2", client2), ("tavrin.record.name", name)]
    if param_fields is None:
        param_fields = [("tavrin.record.param", param.ljust(64, b"\0").hex())]
    fields += list(param_fields) + list(payload_fields)
    if length > 65535:
        fields.append(("tavrin.record.length.unheld", "1"))
    return Piece(data, fields)


def list_request(client1, client2, arg, arg2=20):
    return record(307, 0, False, client1, client2, param=struct.pack("<ii", arg, arg2),
                  param_fields=[("tavrin.record.list_arg", str(arg)), ("tavrin.record.list_arg2", str(arg2))])


def query_request(client1, client2, ident="", name=""):
    return record(308, 0, False, client1, client2, name, param=ident.encode(),
                  param_fields=[("tavrin.record.id", ident)])


def device_reply(command, value, name, address, info, ident, time, extra=b""):
    part1, _, part2 = address.partition("/") if "/" in address else ("", "", "")
    payload = struct.pack("<III", *info) + slot(ident, 32) + slot(time, 32) + extra
    payload_fields = [("tavrin.record.address", address), ("tavrin.record.address_part1", part1),
                      ("tavrin.record.address_part2", part2), ("tavrin.record.info1", str(info[0])),
                      ("tavrin.record.info2", str(info[1])), ("tavrin.record.info3", str(info[2])),
                      ("tavrin.record.id", ident), ("tavrin.record.time", time)]
    if extra:
        payload_fields.append(("tavrin.record.payload", extra.hex()))
    return record(command, value, True, name=name, param=address.encode(), payload=payload, param_fields=[],
                  payload_fields=payload_fields)


def version_reply(version):
    return record(205, 0, True, payload=version.encode() + b"\0",
                  payload_fields=[("tavrin.record.version", version)])


def garbage(data, bad_headers=()):
    """Bytes a receiver skips; bad_headers: ("frame"|"record", length) for each
    magic in them whose length is out of range."""
    fields = [("tavrin.skipped", str(len(data))), ("tavrin.skipped.expert", "1")]
    for kind, length in bad_headers:
        if kind == "frame":
            fields += [("tavrin.frame.magic", "0xf5eaf5f1"), ("tavrin.frame.length", str(length)),
                       ("tavrin.frame.length.invalid", "1")]
        else:
            fields += [("tavrin.record.magic", "225"), ("tavrin.record.length", str(length)),
                       ("tavrin.record.length.invalid", "1")]
    return Piece(data, fields)


def bad_frame(length, filler=b"q"):
    """A frame magic whose length is out of range, followed by length-8 filler bytes."""
    data = struct.pack("<IHH", FRAME_MAGIC, 0, length) + filler * max(0, length - 8)
    return garbage(data, [("frame", length)])


def bad_record(length):
    """A record magic whose length is out of range, in a 176-byte record."""
    data = struct.pack("<III", RECORD_MAGIC, length, 306) + b"\0" * 164
    return garbage(data, [("record", length)])


def run_of(*pieces):
    """Adjacent skipped pieces: the receiver skips them as one run."""
    data = b"".join(p.data for p in pieces)
    fields = [("tavrin.skipped", str(len(data))), ("tavrin.skipped.expert", "1")]
    for p in pieces:
        fields += [fv for fv in p.fields if fv[0] not in ("tavrin.skipped", "tavrin.skipped.expert")]
    return Piece(data, fields)


# ---- Cases -------------------------------------------------------------------

class Case:
    """One connection: pieces on each side's stream and the segments that carry them."""

    def __init__(self, name, port=7700, options=()):
        self.name = name
        self.port = port
        self.options = list(options)
        self.streams = {"c": [], "s": []}
        self.segments = []  # (side, byte count)

    def send(self, side, *pieces, cuts=()):
        """Appends the pieces to one side's stream and sends them in segments
        cut at the given offsets (relative to the first piece)."""
        self.streams[side] += pieces
        total = sum(len(p.data) for p in pieces)
        last = 0
        for cut in list(cuts) + [total]:
            assert last < cut <= total
            self.segments.append((side, cut - last))
            last = cut
        return self


def build_case(case):
    """The connection's packets and, per packet number, the expected fields."""
    conn = Connection(case.port)
    data = {side: b"".join(p.data for p in pieces) for side, pieces in case.streams.items()}
    # End offset of every piece on its stream.
    ends = {side: [] for side in data}
    for side, pieces in case.streams.items():
        off = 0
        for p in pieces:
            off += len(p.data)
            ends[side].append((off, p))
    sent = {"c": 0, "s": 0}
    expected = {}
    for side, n in case.segments:
        start = sent[side]
        number = conn.send(side, data[side][start:start + n])
        sent[side] += n
        fields = {}
        for end, piece in ends[side]:
            if start < end <= start + n:
                for field, value in piece.fields:
                    fields.setdefault(field, []).append(value)
        expected[number] = fields
    assert sent["c"] == len(data["c"]) and sent["s"] == len(data["s"])
    return conn, expected


def tshark_fields(lua, pcap, options, fields):
    cmd = ["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua, "-o", "tcp.desegment_tcp_streams:TRUE"]
    cmd += options
    cmd += ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + AGGREGATOR, "-E", "separator=/t",
            "-e", "frame.number"]
    for field in fields:
        cmd += ["-e", field]
    run = subprocess.run(cmd, capture_output=True, text=True)
    stderr = "\n".join(line for line in run.stderr.splitlines() if "Running as user" not in line)
    if run.returncode != 0 or stderr.strip():
        raise RuntimeError("tshark failed (%d): %s" % (run.returncode, stderr))
    rows = {}
    for line in run.stdout.splitlines():
        cols = line.split("\t")
        values = {}
        for field, col in zip(fields, cols[1:]):
            if col != "":
                values[field] = col.split(AGGREGATOR)
        rows[int(cols[0])] = values
    return rows


def compare(case, expected, rows):
    failures = []
    for number in sorted(rows):
        want = expected.get(number, {})
        got = rows[number]
        for field in FIELDS + EXPERTS:
            # One empty occurrence prints like none.
            w, g = want.get(field, []), got.get(field, [])
            w, g = ([] if w == [""] else w), ([] if g == [""] else g)
            if w != g:
                failures.append("%s: packet %d: %s: expected %r, decoded %r" %
                                (case.name, number, field, want.get(field, []), got.get(field, [])))
    return failures


def device(i):
    return device_reply(307, 3, "cam-%d" % i, "10.0.0.%d/80%02d" % (i, i), (i, 2 * i, 3 * i), "NVS-%d" % i,
                        "2024-05-14 08:3%d:00" % i)


def cases():
    out = []

    # Every request and reply of both framings, interleaved on one stream;
    # three device replies and a text reply in one segment.
    c = Case("both_framings")
    c.send("c", text(["CLIENT", "GETNVSHOSTNUM", "ab", "cd"], seq=0))
    c.send("s", text(["REGISTER", "NVSNUM", "17"], seq=0, count=17))
    c.send("c", record(306, client1="ab", client2="cd"))
    c.send("s", record(306, 42, True))
    c.send("c", list_request("ab", "cd", 7))
    c.send("s", device(1), device(2), device(3),
           text(["REGISTER", "NVSLIST", "2", "a;b;7;c;d;8", "e;f"], seq=1, count=2,
                items={3: ["a", "b", "7", "c", "d", "8"], 4: ["e", "f"]}))
    c.send("c", query_request("ab", "cd", ident="NVS-1001"), query_request("", "", name="cam-east"))
    c.send("s", device_reply(308, 1, "Cam-East", "10.1.2.3/8000", (2, 1, 1), "NVS-1001", "2024-05-14 08:30:00"))
    c.send("c", record(205, param=b"\x01\x02\xff"))
    c.send("s", version_reply("tavrin-dirserver 3.2.0.0"))
    c.send("c", text(["CLIENT", "GETNVSBYID", "NVS-1001"], seq=1),
           text(["CLIENT", "CONNECTNVS", "p", "u", "", "", "", "-5", "x"], seq=2))
    c.send("s", text(["REGISTER", "GETNVSBYID", "Cam-East;10.1.2.3/8000;1"], seq=2,
                      items={2: ["Cam-East", "10.1.2.3/8000", "1"]}),
           text(["REGISTER", "CONNECTINFO", "", "", "", "10.1.2.3:8000/live", "5001"], seq=3))
    out.append(c)

    # Units cut inside their header, inside the body, and a segment that
    # ends with the first three bytes of a magic.
    c = Case("split_units")
    req = text(["CLIENT", "GETNVSHOSTLIST", "ab", "cd"], seq=65535)
    c.send("c", req, cuts=[7, 30])
    long_reply = text(["REGISTER", "NVSLIST", "1", "x" * 1400], seq=9, count=1, items={3: ["x" * 1400]})
    rec = record(306, 5, True)
    dev = device(4)
    n = len(long_reply.data)
    c.send("s", long_reply, rec, dev, cuts=[n - 1, n + 3, n + 100, n + 176 + 200])
    c.send("c", record(306, client1="a"), text([""], seq=0, terminator=False), cuts=[175])
    out.append(c)

    # Garbage in front of units, magics whose length is out of range, and
    # the largest frame.
    c = Case("garbage_and_limits")
    c.send("s", garbage(b"xyz"), text(["REGISTER", "NVSNUM", "1"], count=1))
    c.send("s", bad_frame(1461), text(["REGISTER", "NVSNUM", "2"], count=2))
    c.send("s", run_of(bad_frame(19, b""), garbage(b"\0" * 12)), record(306, 3, True))
    c.send("s", run_of(bad_record(65712), bad_record(175)), text(["REGISTER", "X"]))
    c.send("s", text(["REGISTER", "BIG", "y" * (1440 - 16)]))
    c.send("s", text(["REGISTER", "NVSNUM", "4"], blen=3, count=4))
    # A NUL ends the body: the terminator and fields behind it are not read;
    # a second command behind the first terminator is not read either.
    c.send("s", text(["REGISTER", "NVSNUM", "5"], count=5, terminator=False, after_nul=b"\t9\n\n\n"),
           text(["REGISTER", "NVSNUM", "6"], count=6, trailing=b"REGISTER\tNVSNUM\t7\n\n\n"))
    out.append(c)

    # A record longer than the client's receive buffer, reassembled from
    # five segments; a list reply of nine entries; bytes after the terminator.
    c = Case("long_units")
    big = record(205, 0, True, payload=b"v1\0" + b"\0" * (65600 - 179),
                 payload_fields=[("tavrin.record.version", "v1")])
    c.send("s", big, cuts=[16000, 32000, 48000, 64000])
    c.send("s", record(205, 0, True, payload=b"\0" * (65711 - 176), payload_fields=[("tavrin.record.version", "")]),
           cuts=[30000])
    nine = ["e%d;%d" % (i, i) for i in range(9)]
    c.send("s", text(["REGISTER", "NVSLIST", "9"] + nine, count=9,
                     items={3 + i: ["e%d" % i, str(i)] for i in range(9)}, trailing=b"zz"))
    out.append(c)

    # Counts read as the client reads them: white space, a sign, digits up to
    # the first other character, clamped to the int32 range; no digits: 0.
    c = Case("text_numbers")
    numbers = [(" +42abc", 42), ("-7", -7), ("x1", 0), ("", 0), ("0", 0), ("-0", 0), ("0000000000012", 12),
               ("2147483647", 2147483647), ("99999999999999999999", 2147483647), ("-2147483649", -2147483648)]
    for i, (field, count) in enumerate(numbers):
        c.send("s", text(["REGISTER", "NVSNUM", field], seq=i, count=count))
    c.send("s", text(["REGISTER", "NVSLIST", "-99999999999", "a;b"], seq=len(numbers), count=-2147483648))
    out.append(c)

    # Another port: found by the heuristic; the server side is learnt from
    # the text roles, so a 176-byte reply with value 0 counts as a reply.
    c = Case("heuristic_other_port", port=41234)
    c.send("c", text(["CLIENT", "GETNVSHOSTNUM", "", ""]))
    c.send("s", text(["REGISTER", "NVSNUM", "0"], count=0))
    c.send("c", record(306))
    c.send("s", record(306, 0, True))
    out.append(c)

    # Another port, records only: the first side to send is the client, so a
    # "not found" reply of 176 bytes with value 0 counts as a reply.
    c = Case("heuristic_records_only", port=41237)
    c.send("c", query_request("", "", name="no-such-device"))
    c.send("s", record(308, 0, True))
    c.send("c", record(205))
    c.send("s", record(205, 0, True, payload_fields=[]))
    out.append(c)

    # A capture that begins with a server's text reply: its role, not the
    # first sender, tells which side is the server.
    c = Case("capture_starts_mid_stream", port=41238)
    c.send("s", text(["REGISTER", "NVSNUM", "2"], seq=4, count=2), record(306, 0, True))
    c.send("c", record(306))
    c.send("s", record(306, 0, True))
    out.append(c)

    # A port preference claims a stream the heuristic would not (it starts
    # with garbage).
    c = Case("port_preference", port=41235, options=["-o", "tavrin.port:41235"])
    c.send("c", garbage(b"hello"), text(["CLIENT", "GETNVSHOSTNUM", "a", "b"]))
    c.send("s", text(["REGISTER", "NVSNUM", "3"], count=3))
    c.send("s", record(306, 0, True))
    out.append(c)

    # "Decode As" claims such a stream too; records only, so the direction
    # comes from the first side to send.
    c = Case("decode_as", port=41239, options=["-d", "tcp.port==41239,tavrin"])
    c.send("c", garbage(b"\r\n"), record(306, client1="x"))
    c.send("s", record(306, 0, True))
    out.append(c)
    return out


def not_this_protocol(lua, tmp):
    """A stream on another port that is no tavrin traffic stays undecoded."""
    conn = Connection(41236)
    conn.send("c", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conn.send("s", b"HTTP/1.1 400 Bad Request\r\n\r\n" + struct.pack("<IHH", FRAME_MAGIC, 0, 20) + b"\0" * 12)
    pcap = os.path.join(tmp, "http.pcap")
    conn.write(pcap)
    rows = tshark_fields(lua, pcap, [], ["tavrin.frame.magic", "tavrin.skipped"])
    return ["not_this_protocol: packet %d decoded as tavrin" % n for n, v in rows.items() if v]


def filters(lua, pcap):
    """Display filters on the fields select the packets that hold them."""
    table = [('tavrin.record.name == "Cam-East"', ["11"]),
             ('tavrin.text.word == "NVSNUM"', ["5"]),
             ("tavrin.record.command == 307 && tavrin.record.reply == 1", ["9"]),
             ("tavrin.record.command == 307 && tavrin.record.reply == 0", ["8"]),
             ("tavrin.frame.seq == 3", ["15"]),
             ('tavrin.text.item == "10.1.2.3/8000"', ["15"]),
             ('tavrin.record.address_part2 == "8000"', ["11"])]

    def select(flt):
        run = subprocess.run(["tshark", "-n", "-r", pcap, "-X", "lua_script:" + lua, "-Y", flt, "-T", "fields",
                              "-e", "frame.number"], capture_output=True, text=True)
        return run.stdout.split()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(select, [flt for flt, _ in table]))
    return ["filter %s: packets %r, expected %r" % (flt, g, want) for (flt, want), g in zip(table, got) if g != want]


def every_field_checked(lua, tmp):
    """Installed as a personal Lua plugin, the dissector registers exactly the
    fields this test compares: none goes unchecked, none is missing."""
    home = os.path.join(tmp, "home")
    plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
    os.makedirs(plugins, exist_ok=True)
    shutil.copy(lua, plugins)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    run = subprocess.run(["tshark", "-G", "fields"], capture_output=True, text=True, env=env)
    registered = set()
    for line in run.stdout.splitlines():
        cols = line.split("\t")
        if len(cols) > 4 and cols[0] == "F" and cols[4] == "tavrin":
            registered.add(cols[2])
    failures = []
    if not registered:
        return ["every_field_checked: no tavrin field registered by the plugin in " + plugins]
    for name in sorted(registered - set(FIELDS + EXPERTS)):
        failures.append("every_field_checked: %s is registered but not compared" % name)
    for name in sorted(set(FIELDS + EXPERTS) - registered):
        failures.append("every_field_checked: %s is compared but not registered" % name)
    return failures


def case_check(case):
    def check(lua, tmp):
        conn, expected = build_case(case)
        pcap = os.path.join(tmp, case.name + ".pcap")
        conn.write(pcap)
        if os.environ.get("TAVRIN_KEEP_PCAP"):
            conn.write(os.path.join(os.environ["TAVRIN_KEEP_PCAP"], case.name + ".pcap"))
        rows = tshark_fields(lua, pcap, case.options, FIELDS + EXPERTS)
        return compare(case, expected, rows)
    return check


def filters_check(lua, tmp):
    case = next(c for c in cases() if c.name == "both_framings")
    conn, _ = build_case(case)
    pcap = os.path.join(tmp, "filters.pcap")
    conn.write(pcap)
    return filters(lua, pcap)


def checks():
    """Every check by name; ctest runs each as a test of its own."""
    out = {c.name: case_check(c) for c in cases()}
    out["filters"] = filters_check
    out["not_this_protocol"] = not_this_protocol
    out["every_field_checked"] = every_field_checked
    return out


def main():
    table = checks()
    if sys.argv[1:] == ["--list"]:
        print(";".join(table))
        return 0
    if not shutil.which("tshark"):
        print("skipped: tshark is not installed (apt-get install tshark, or scripts/test.sh as root installs it)")
        return 77
    lua = os.path.abspath(sys.argv[1])
    only = sys.argv[2:]
    unknown = [name for name in only if name not in table]
    if unknown:
        print("unknown check: " + " ".join(unknown))
        return 2
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, check in table.items():
            if not only or name in only:
                failures += check(lua, tmp)
    for f in failures:
        print("FAIL " + f)
    print("%s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
