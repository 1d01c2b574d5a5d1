#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Every unit is built byte by byte here (little-endian integers by hand), so the
seeds do not depend on the library's own encoder. Run it again after changing
it; it empties and rewrites fuzz/corpus/ (fuzz/regressions/ is left alone).

    python3 fuzz/make_corpus.py
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

FRAME_MAGIC = bytes([0xF1, 0xF5, 0xEA, 0xF5])
RECORD_MAGIC = 225


def le16(v):
    v &= 0xFFFF
    return bytes([v & 0xFF, v >> 8])


def le32(v):
    v &= 0xFFFFFFFF
    return bytes([v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24])


def frame(body, seq=0, length=None):
    """A command frame: 20-byte header, then the body. length overrides the
    frame-length field (the body is still appended whole)."""
    if isinstance(body, str):
        body = body.encode("latin-1")
    if length is None:
        length = 20 + len(body)
    header = FRAME_MAGIC + le16(seq) + le16(length) + bytes(10) + le16(len(body))
    assert len(header) == 20
    return header + body


def reply(*fields, end="\n\n\n"):
    return "\t".join(str(f) for f in fields) + end


def slot(text, width):
    if isinstance(text, str):
        text = text.encode("latin-1")
    text = text[:width]
    return text + bytes(width - len(text))


def record(command, value=0, length=None, name="", param=b"", payload=b""):
    """A directory record: the 176-byte fixed part, then the payload; length
    overrides the length field."""
    body = (le32(RECORD_MAGIC) + le32(0) + le32(command) + le32(value) +
            slot("", 32) + slot("", 32) + slot(name, 32) + slot(param, 64))
    assert len(body) == 176
    body += payload
    if length is None:
        length = len(body)
    return body[:4] + le32(length) + body[8:]


def device(command=308, value=1, name="cam-east", address="10.0.0.7/8000",
           dev_id="NVS-0001", time="2024-01-02 03:04:05", info=(1, 2, 3)):
    payload = le32(info[0]) + le32(info[1]) + le32(info[2]) + slot(dev_id, 32) + slot(time, 32)
    assert len(payload) == 76
    return record(command, value, name=name, param=address, payload=payload)


# ---- Units -------------------------------------------------------------------

NVSLIST_9 = reply("REGISTER", "NVSLIST", 9, *["e%d;f;%d;g;h;%d" % (i, i, i) for i in range(9)])

TEXT_REPLIES = {
    "ab_first_frame": frame(b"AB"),
    "empty_body": frame(b""),
    "nvsnum_17": frame(reply("REGISTER", "NVSNUM", 17)),
    "nvsnum_no_digits": frame(reply("REGISTER", "NVSNUM", "many")),
    "nvsnum_no_terminator_4": frame(reply("REGISTER", "NVSNUM", 4, end="")),
    "nvsnum_two_commands_5_6": frame(reply("REGISTER", "NVSNUM", 5) + reply("REGISTER", "NVSNUM", 6)),
    "nvsnum_empty_field1": frame(reply("REGISTER", "", "NVSNUM")),
    "nvsnum_overflowing": frame(reply("REGISTER", "NVSNUM", "99999999999999999999")),
    "nvslist_0": frame(reply("REGISTER", "NVSLIST", 0)),
    "nvslist_2_one_entry": frame(reply("REGISTER", "NVSLIST", 2, "a;b;7;c;d;8")),
    "nvslist_9": frame(NVSLIST_9),
    "nvslist_8_full": frame(reply("REGISTER", "NVSLIST", 8, *[";".join(["x" * 40] * 6)] * 8)),
    "nvslist_two_items": frame(reply("REGISTER", "NVSLIST", 1, "only;two")),
    "nvslist_item_40": frame(reply("REGISTER", "NVSLIST", 1, "y" * 40 + ";b;-3;c;d; +12")),
    "nvslist_negative": frame(reply("REGISTER", "NVSLIST", -1, "a;b")),
    "nvslist_no_callback": frame(reply("REGISTER", "NVSLIST", 1, "a;b;1;c;d;2"), seq=1),
    "getnvsbyid": frame(reply("REGISTER", "GETNVSBYID", "dev;10.0.0.9;4;x;y;5")),
    "connectinfo": frame(reply("REGISTER", "CONNECTINFO", "a", "b", "c", "10.1.2.3", 8000)),
    "proxyinvalid": frame(reply("REGISTER", "PROXYINVALID")),
    "timeout": frame(reply("REGISTER", "TIMEOUT")),
    "client_frame": frame(reply("CLIENT", "GETNVSHOSTNUM", "u", "p")),
    "nul_in_body": frame(b"REGISTER\tNVSNUM\t3\x00\tjunk\n\n\n"),
    "many_tabs": frame("REGISTER\tOTHER" + "\t" * 1100 + "\n\n\n"),
    "body_1440": frame(reply("REGISTER", "VERSION", "v" * (1440 - 20))[:1440]),
}


def recv_input(stream, sizes=(), flags=0):
    """fuzz_receive input: flags, number of chunk sizes, the sizes (each
    taken as 1 + v % 1460), then the stream."""
    out = bytes([flags, len(sizes)])
    for s in sizes:
        out += le16(s - 1)
    return out + stream


def recv_seeds():
    seeds = {}
    nvsnum = TEXT_REPLIES["nvsnum_17"]
    for name, unit in TEXT_REPLIES.items():
        if name in ("many_tabs", "body_1440", "nvslist_8_full"):
            continue
        seeds["frame_" + name] = recv_input(unit, flags=4 if name == "nvslist_no_callback" else 0)
    seeds["frame_len_19"] = recv_input(frame(b"", length=19) + nvsnum)
    seeds["frame_len_20"] = recv_input(frame(b"") + nvsnum)
    seeds["frame_len_1460"] = recv_input(TEXT_REPLIES["body_1440"] + nvsnum)
    seeds["frame_len_1461"] = recv_input(frame(b"z" * 1441) + nvsnum)
    seeds["frame_split_bytewise"] = recv_input(nvsnum, sizes=[1])
    seeds["frame_split_3_5_7"] = recv_input(TEXT_REPLIES["nvslist_2_one_entry"], sizes=[3, 5, 7])
    seeds["garbage_then_frame"] = recv_input(b"\x01\xF1\xE1" + nvsnum)
    seeds["record_176_count"] = recv_input(record(306, 17), flags=1)
    seeds["record_176_count_minus1"] = recv_input(record(306, -1), flags=1)
    seeds["record_252_query"] = recv_input(device())
    seeds["record_len_175"] = recv_input(record(308, 1, length=175) + nvsnum)
    seeds["record_len_65712"] = recv_input(record(308, 1, length=65712) + nvsnum)
    seeds["record_100_then_76"] = recv_input(record(306, 5), sizes=[100, 76], flags=1)
    seeds["reply_306_while_308"] = recv_input(record(306, 9) + device())
    seeds["reply_307_entries"] = recv_input(device(307, 3) + device(307, 3, dev_id="NVS-2") +
                                            record(307, 3) + device(307, 3, dev_id="NVS-3"))
    seeds["reply_307_no_callback"] = recv_input(device(307, 1), flags=8)
    seeds["reply_307_while_count"] = recv_input(device(307, 1) + record(306, 4), flags=1)
    seeds["reply_308_status_0"] = recv_input(device(value=0))
    seeds["reply_308_status_1_len_176"] = recv_input(record(308, 1))
    seeds["reply_205_version"] = recv_input(record(205, payload=b"V" * 70 + b"\x00"), flags=2)
    seeds["reply_205_bare"] = recv_input(record(205), flags=2)
    seeds["two_units_one_chunk"] = recv_input(device() + nvsnum)
    seeds["mixed_stream"] = recv_input(nvsnum + record(306, 2) + TEXT_REPLIES["nvslist_0"] + device(307),
                                       sizes=[13, 200, 1460, 1], flags=1)
    # E1 00 00 00 less than 176 bytes before the end holds back what follows.
    seeds["e1_near_end"] = recv_input(b"\x00" * 10 + le32(RECORD_MAGIC) + bytes(60) + nvsnum)
    # With 176 bytes held behind it, a length field of 100 costs one byte and
    # the frame inside those bytes is found.
    seeds["e1_len_100_frame_inside"] = recv_input(le32(RECORD_MAGIC) + le32(100) + bytes(8) + nvsnum + bytes(200))
    # An unfinishable record (length 65711), handed over 64 times 1460 bytes:
    # the buffer overflows and the held bytes are dropped.
    big = le32(RECORD_MAGIC) + le32(65711) + le32(308) + bytes(1460 - 12)
    seeds["overflow_unfinished_record"] = recv_input(big, flags=0xE0)
    # 1000-byte chunks behind an unfinished record: 65 fit, the 66th drops
    # what is held and starts the buffer again.
    thousand = le32(RECORD_MAGIC) + le32(65711) + le32(306) + bytes(1000 - 12)
    seeds["overflow_1000_chunks"] = recv_input(thousand, sizes=[1000], flags=0xF1)
    return seeds


def dns_input(expected, rec):
    return le32(expected) + rec


def dns_seeds():
    seeds = {
        "count_17": dns_input(306, record(306, 17)),
        "count_minus1": dns_input(306, record(306, -1)),
        "count_while_308": dns_input(308, record(306, 9)),
        "query_found": dns_input(308, device()),
        "query_addr_abc_de": dns_input(308, device(address="abc/de")),
        "query_addr_abc": dns_input(308, device(address="abc")),
        "query_addr_slash_de": dns_input(308, device(address="/de")),
        "query_addr_a_b_c": dns_input(308, device(address="a/b/c")),
        "query_addr_long_parts": dns_input(308, device(address="p" * 20 + "/" + "q" * 20)),
        "query_addr_no_nul": dns_input(308, device(address="r" * 64)),
        # An address slot without a NUL, with a "/" in the device entry behind
        # it: the address ends with its slot, so it has no "/".
        "query_addr_runs_into_entry": dns_input(308, device(address="r" * 64, info=(0x412F, 2, 3))),
        "query_texts_no_nul": dns_input(308, device(name="n" * 32, dev_id="i" * 32, time="t" * 32)),
        "query_status_0": dns_input(308, device(value=0)),
        "query_status_1_len_176": dns_input(308, record(308, 1)),
        "query_len_field_252_short": dns_input(308, record(308, 1, length=252)),
        "query_long_reply": dns_input(308, device() + b"w" * 300),
        "version_70": dns_input(205, record(205, payload=b"V" * 70 + b"\x00")),
        "version_no_nul": dns_input(205, record(205, payload=b"V" * 400)),
        "version_bare": dns_input(205, record(205)),
        "list_entry": dns_input(0, device(307, 3)),
        "list_entry_176": dns_input(0, record(307, 3)),
        "list_entry_no_slash": dns_input(308, device(307, 1, address="noslash")),
        "short_input": dns_input(0, b""),
    }
    return seeds


def scanner_input(stream, split=0):
    """fuzz_scanner input: the split point (taken modulo the stream's length
    + 1), then the stream."""
    return le16(split) + stream


def scanner_seeds():
    nvsnum = TEXT_REPLIES["nvsnum_17"]
    return {
        "empty": scanner_input(b""),
        "three_bytes": scanner_input(b"\xE1\x00\x00"),
        "garbage_magic_bytes": scanner_input(bytes([0xE1, 1, 2, 3, 0xF1, 0xF5, 0xEA, 0, 0xE1, 0xF1] * 4) + nvsnum, 17),
        "units_back_to_back": scanner_input(device(307, 2) + nvsnum + record(306, 4) + frame(b""), 260),
        "frame_len_19_frame_inside": scanner_input(frame(b"", length=19)[:8] + nvsnum, 9),
        "record_len_65712_frame_inside": scanner_input(record(308, 1, length=65712)[:16] + nvsnum + bytes(200), 30),
        "record_partial_over_frame": scanner_input(record(308, 1, length=300)[:16] + nvsnum + bytes(200), 100),
        "frame_len_1461": scanner_input(frame(b"z" * 1441) + nvsnum, 1000),
        "record_split_in_header": scanner_input(bytes(5) + device(307, 1), 9),
    }


RULES_SEEDS = [
    "192.168.1.10", "010.001.002.003", "0.0.255.255", "223.255.255.255", "239.255.255.255",
    "224.0.0.1", "255.255.255.0", "128.0.0.0", "0.0.0.0", "255.255.255.255", "-1.2.3.4",
    "1.2.3.256", "1.2.3", "1.2.3.4.5", "1234.1.1.1", "1.2.3.4.", "1.2.3.4x", "1.2.3.4 word",
    "a.b.c.d", " 1. 2.\t3.\n4", "+1.+2.+3.+4", "-0.0.0.0", "1.2.3.4294967296", "",
    "17", "  -42abc", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "99999999999999999999", "+", "-", "\t\n\v\f\r 5",
    "REGISTER\tNVSLIST\t2\ta;b;7;c;d;8", "a;b;7;c;d;8", "x;y", ";;;;;;;;", "\t\t",
    "\t" * 1100, ";" * 600,
]


# Inputs that once found a fault, rebuilt here for the paths that the found
# input did not take; kept in fuzz/regressions/ next to the found inputs.
def crafted_regressions():
    return {
        # A list entry whose address has no "/": both parts are copied from an
        # empty text.
        "fuzz_receive": {"list-entry-address-without-slash":
                         recv_input(device(307, 1, address="noslash") + device(307, 1, address=""))},
    }


def write_set(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    write_set("fuzz_text_reply", dict(TEXT_REPLIES, frame_len_19=frame(b"")[:19],
                                      frame_len_1460_cut=TEXT_REPLIES["body_1440"]))
    write_set("fuzz_receive", recv_seeds())
    write_set("fuzz_scanner", scanner_seeds())
    write_set("fuzz_dns_reply", dns_seeds())
    write_set("fuzz_rules", {"text_%02d" % i: s.encode("latin-1") for i, s in enumerate(RULES_SEEDS)})
    for target, seeds in crafted_regressions().items():
        folder = os.path.join(HERE, "regressions", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    total = files = 0
    for root, _, names in os.walk(CORPUS):
        for n in names:
            files += 1
            total += os.path.getsize(os.path.join(root, n))
    print("%d files, %d bytes" % (files, total))
    if files >= 200 or total >= 1 << 20:
        print("corpus too large", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
