"""Writes classic pcap files of one TCP connection on 127.0.0.1, with the
handshake and correct sequence and acknowledgement numbers, so that a
capture reader reassembles the streams as it would a live capture."""

import struct

CLIENT_PORT = 50123


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def _tcp_checksum(src, dst, tcp):
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    return _checksum(pseudo + tcp)


LOCALHOST = bytes([127, 0, 0, 1])

SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


class Connection:
    """Packets of one connection from CLIENT_PORT to server_port."""

    def __init__(self, server_port, client_port=CLIENT_PORT):
        self.ports = {"c": (client_port, server_port), "s": (server_port, client_port)}
        self.next_seq = {"c": 1000, "s": 500000}
        self.packets = []
        self.ip_id = 1
        self._segment("c", b"", SYN)
        self._segment("s", b"", SYN | ACK)
        self._segment("c", b"", ACK)

    def _segment(self, side, payload, flags):
        other = "s" if side == "c" else "c"
        sport, dport = self.ports[side]
        seq = self.next_seq[side]
        ack = self.next_seq[other] if flags & ACK else 0
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
        csum = _tcp_checksum(LOCALHOST, LOCALHOST, tcp)
        tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), self.ip_id, 0x4000, 64, 6, 0, LOCALHOST,
                         LOCALHOST)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.ip_id += 1
        eth = b"\0" * 12 + b"\x08\x00"
        self.packets.append(eth + ip + tcp)
        self.next_seq[side] = seq + len(payload) + (1 if flags & (SYN | FIN) else 0)

    def send(self, side, payload):
        """One data segment from side 'c' (client) or 's' (server); returns its packet number (1-based)."""
        assert len(payload) <= 65000
        self._segment(side, payload, PSH | ACK)
        return len(self.packets)

    def write(self, path):
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
            for i, pkt in enumerate(self.packets):
                out.write(struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000, len(pkt), len(pkt)))
                out.write(pkt)
