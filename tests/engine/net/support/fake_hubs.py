#!/usr/bin/python3
"""Fake hub servers for the engine's tests, on 127.0.0.1 only.

One process, one listener per hub kind: the server hub, the peer hub, the partner CDN, the
tracker, the BT hub, the eMule hub (binary packets carried in HTTP POST bodies) and the CDN
manager (an HTTP GET answered with a page). Written from the packet tables alone: the packets
are read and written with Python's struct, the body cipher with python3-cryptography.

Start-up: prints one line "PORTS shub=P phub=P partner=P tracker=P bthub=P emule=P cdn=P".

Control (one JSON object per line on stdin):
  {"cmd": "script", "hub": H, "replies": [R, ...]}  replies for the next requests, in order
  {"cmd": "default", "hub": H, "reply": R}          the reply once the script is used up
  {"cmd": "answer_by", "hub": H, "field": F, "value": V, "reply": R}
                                                    the reply to every request of H whose field
                                                    F reads V (as logged: ids in hex); before
                                                    the script and the default
  {"cmd": "release", "hub": H}                      lets held requests of H go (they close)
  {"cmd": "log"}                                    prints every request so far, then "END"
  {"cmd": "quit"}
Every command is answered with "OK" (or the log). A log line is
  "Q hub=H seq=N command=C key=value ..." with values percent-encoded.

A reply R is a dict. "answer" holds the fields of the answer (below); "fault" one of:
  none, "bad_padding" (the last deciphered byte is 0), "plain" (the packet is not enciphered and
  one byte longer so that it cannot look enciphered), "wrong_sequence", "truncate" (the last
  "cut" bytes of the plain packet are dropped before enciphering), "oversized" (announces a body
  over the 1 MB limit and sends part of it), "drop" (the connection closes without an answer),
  "hold" (nothing until "release"; then the answer when the reply has one, else the connection
  closes).

Answers:
  server hub: {"result": 0, "x": X, "y": Y} or {"result": 1, "size", "cid", "gcid" (hex),
              "servers": [{"url", "referer", "kind"}], "a", "b", "hashes" (hex),
              "second_word", "second_byte", "suffix"}
  peer hub, partner CDN: {"result": R} or {"result": 0, "cid", "size", "gcid",
              "peers": [{"id", "ip", "tcp", "udp", "level", "flags", "short"}]}
  tracker:    {"peers": [...], "tag": T}
  BT hub:     {"result": 0} or {"result": 1, "x", "size", "cid", "gcid", "a", "b", "c",
              "trailing" (hex)}
  eMule hub:  {"body": hex}: the packet after the long header
  CDN manager: {"page": text} (the whole HTTP body)
"""

import hashlib
import os
import socket
import socketserver
import struct
import sys
import threading
import urllib.parse

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The control loop the fakes share (tests/support/fake_control.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import fake_control  # noqa: E402

HUBS = ["shub", "phub", "partner", "tracker", "bthub", "emule", "cdn"]
LOCK = threading.Lock()
SCRIPTS = {h: [] for h in HUBS}
DEFAULTS = {h: {"fault": "drop"} for h in HUBS}
KEYED = {h: [] for h in HUBS}  # (field, value, reply)
RELEASE = {h: threading.Event() for h in HUBS}
LOG = []


# ---- Cipher ----------------------------------------------------------------------------------

def key_of(packet):
    return hashlib.md5(packet[:8]).digest()


def encipher(packet, last_pad=None):
    body = packet[12:]
    pad = 16 - len(body) % 16
    body += bytes([pad]) * pad
    if last_pad is not None:
        body = body[:-1] + bytes([last_pad])
    enc = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).encryptor()
    out = enc.update(body) + enc.finalize()
    return packet[:8] + struct.pack("<I", len(out)) + out


def decipher(packet):
    body = packet[12:]
    if len(body) == 0 or len(body) % 16:
        return packet
    dec = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).decryptor()
    plain = dec.update(body) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16:
        raise ValueError("bad padding")
    return packet[:12] + plain[:-pad]


# ---- Reading queries ---------------------------------------------------------------------------

class Fields:
    def __init__(self, data, at):
        self.data = data
        self.at = at

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise ValueError("short query")
        value = struct.unpack_from(fmt, self.data, self.at)
        self.at += size
        return value[0] if len(value) == 1 else value

    def raw(self, n):
        if self.at + n > len(self.data):
            raise ValueError("short query")
        value = self.data[self.at:self.at + n]
        self.at += n
        return value

    def text(self):
        return self.raw(self.take("<I"))

    def address(self):
        return socket.inet_ntoa(self.raw(4))


def read_announce(f):
    return {"peer_id": f.text(), "address": f.text(), "report_flag": f.take("<I"),
            "reserved_text": f.text(), "ff1": f.take("<I"), "ff2": f.take("<I"),
            "zeros": f.take("<III"), "client_code": f.take("<I"), "zeros2": f.take("<II"),
            "id_text": f.text(), "last": f.take("<I")}


def read_shub_query(f):
    q = {"flags": f.take("<B"), "key": f.text()}
    cid_length = f.take("<I")
    q["cid"] = f.raw(cid_length) if cid_length else b""
    q.update({"size": f.take("<Q"), "page_url": f.text(), "wanted": f.take("<I"),
              "bonus": f.take("<B"), "peer_id": f.text(), "address": f.address(),
              "capability": f.take("<B"), "serial": f.take("<I"), "reserved": f.take("<B"),
              "referer": f.text(), "id_text": f.text(), "report_flag": f.take("<I")})
    return q


def read_peer_query(f):
    return {"peer_id": f.text(), "cid": f.text(), "size": f.take("<Q"), "gcid": f.text(),
            "capability": f.take("<I"), "address": f.address(), "r1": f.take("<I"),
            "wanted": f.take("<B"), "network_class": f.take("<B"), "r2": f.take("<II"),
            "client_kind": f.take("<I"), "r3": f.raw(4), "r4": f.take("<H"),
            "flag": f.take("<B"), "id_text": f.text(), "report_flag": f.take("<I")}


def read_tracker_query(f):
    return {"tag": f.take("<I"), "flag": f.take("<B"), "gcid": f.text(), "size": f.take("<Q"),
            "peer_id": f.text(), "address": f.address(), "tcp_port": f.take("<H"),
            "wanted": f.take("<B"), "r1": f.take("<I"), "r2": f.take("<B"), "r3": f.take("<Q"),
            "capability": f.take("<I"), "r4": f.take("<I"), "caller_bytes": f.raw(4),
            "caller_word": f.take("<H"), "client_kind": f.take("<I"), "udp_port": f.take("<H"),
            "flag2": f.take("<B"), "id_text": f.text(), "report_flag": f.take("<I")}


def read_bt_query(f):
    return {"peer_id": f.text(), "info_hash": f.text(), "file_index": f.take("<I"),
            "serial": f.take("<I"), "flag": f.take("<B")}


LONG_READERS = {1005: read_announce, 2001: read_shub_query, 4001: read_bt_query}
SHORT_READERS = {59: read_peer_query, 22: read_tracker_query}


def read_query(hub, packet):
    """The header and fields of a deciphered query; 'rest' counts bytes nobody read."""
    version, sequence, _ = struct.unpack_from("<III", packet, 0)
    if version == 54:
        command = struct.unpack_from("<H", packet, 18)[0]
        f = Fields(packet, 20)
        reader = LONG_READERS.get(command)
    else:
        command = packet[12]
        f = Fields(packet, 13)
        reader = SHORT_READERS.get(command)
    fields = reader(f) if reader else {"body": packet[f.at:]}
    fields["rest"] = len(packet) - f.at if reader else 0
    return version, sequence, command, fields


# ---- Writing answers ---------------------------------------------------------------------------

def s(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return struct.pack("<I", len(data)) + data


def hexid(text):
    return bytes.fromhex(text) if text else b""


def long_head(sequence, command, result):
    return struct.pack("<IIIIHHB", 54, sequence, 0, 0, 0, command, result)


def short_head(sequence, command, result):
    return struct.pack("<IIIBB", 65, sequence, 0, command, result)


def server_item(item):
    body = s(item["url"]) + s(item.get("referer", ""))
    body += struct.pack("<IBIBBBIBIB", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    kind = item.get("kind", "a")
    body += bytes([ord(kind) if isinstance(kind, str) else kind])
    return s(body)


def shub_answer(seq, a):
    if a.get("result", 1) == 0:
        out = long_head(seq, 2002, 0) + struct.pack("<I", a.get("x", 0))
        if a.get("x", 0) == 1:
            out += struct.pack("<I", a.get("y", 0))
        return out
    servers = a.get("servers", [])
    out = long_head(seq, 2002, a.get("result", 1))
    out += struct.pack("<Q", a.get("size", 0)) + s(hexid(a.get("cid", ""))) + struct.pack("<Q", 0)
    out += struct.pack("<I", len(servers)) + b"".join(server_item(i) for i in servers)
    out += b"\0" + s(hexid(a.get("gcid", ""))) + struct.pack("<IIB", a.get("a", 0), a.get("b", 0), 0)
    out += s(hexid(a.get("hashes", ""))) + b"\0\0\0\0"
    out += struct.pack("<IIIII", 1, a.get("second_word", 0), 3, 4, 5) + struct.pack("<BI", 0, 0)
    out += struct.pack("<BBBBB", 1, a.get("second_byte", 0), 3, 4, 5)
    out += s(a.get("suffix", "")) + struct.pack("<IBB", 0, 0, 0)
    return out


def peer_item(p, tracker):
    ident = s(p["id"])
    address = socket.inet_aton(p.get("ip", "127.0.0.1"))
    if tracker:
        return ident + address + struct.pack("<HHBBI", p.get("tcp", 0), p.get("udp", 0),
                                             p.get("level", 0), 0, p.get("flags", 0))
    body = ident + s(p.get("name", "")) + address + struct.pack("<H", p.get("tcp", 0))
    if p.get("short"):
        body += struct.pack("<B", p.get("flags", 0) & 0xFF)
    else:
        body += struct.pack("<HBBI", p.get("udp", 0), p.get("level", 0), 0, p.get("flags", 0))
    return s(body)


def peer_answer(seq, a):
    if a.get("result", 0) != 0:
        return short_head(seq, 60, a["result"])
    peers = a.get("peers", [])
    out = short_head(seq, 60, 0) + s(hexid(a.get("cid", ""))) + struct.pack("<Q", a.get("size", 0))
    out += s(hexid(a.get("gcid", "00" * 20))) + b"\0" + struct.pack("<I", len(peers))
    out += b"".join(peer_item(p, False) for p in peers) + struct.pack("<IH", 0, 0)
    return out


def tracker_answer(seq, a):
    peers = a.get("peers", [])
    out = short_head(seq, 236, a.get("result", 0)) + struct.pack("<I", len(peers))
    out += b"".join(peer_item(p, True) for p in peers)
    return out + struct.pack("<IIH", 0, a.get("tag", 0), 0)


def bt_answer(seq, a):
    out = long_head(seq, 4002, a.get("result", 0))
    if a.get("result", 0) == 0:
        return out
    out += struct.pack("<I", a.get("x", 1))
    if a.get("x", 1) == 0:
        return out
    trailing = hexid(a.get("trailing", ""))
    out += struct.pack("<Q", a.get("size", 0)) + s(hexid(a["cid"])) + s(hexid(a.get("gcid", "")))
    return out + struct.pack("<IIII", a.get("a", 0), a.get("b", 0), a.get("c", 0), len(trailing)) + trailing


def emule_answer(seq, a):
    return struct.pack("<IIIIHH", 54, seq, 0, 0, 0, 5002) + hexid(a.get("body", ""))


WRITERS = {"shub": shub_answer, "phub": peer_answer, "partner": peer_answer,
           "tracker": tracker_answer, "bthub": bt_answer, "emule": emule_answer}


def finish_packet(plain, reply):
    """The packet as sent: body length fixed up, then enciphered or spoilt as the fault says."""
    fault = reply.get("fault")
    if fault == "truncate":
        plain = plain[:len(plain) - reply.get("cut", 1)]
    plain = plain[:8] + struct.pack("<I", len(plain) - 12) + plain[12:]
    if fault == "plain":
        if (len(plain) - 12) % 16 == 0:
            plain += b"\0"
        return plain[:8] + struct.pack("<I", len(plain) - 12) + plain[12:]
    return encipher(plain, 0 if fault == "bad_padding" else None)


# ---- Serving -----------------------------------------------------------------------------------

def pct(value):
    if isinstance(value, bytes):
        value = value.decode("latin-1")
    return urllib.parse.quote(str(value), safe="")


def record(hub, sequence, command, fields):
    parts = ["Q", "hub=" + hub, "seq=%d" % sequence, "command=%d" % command]
    for key, value in fields.items():
        if isinstance(value, tuple):
            value = ",".join(str(v) for v in value)
        elif isinstance(value, bytes) and key in ("cid", "gcid", "info_hash", "body", "r3",
                                                   "caller_bytes"):
            value = value.hex()
        parts.append("%s=%s" % (key, pct(value)))
    with LOCK:
        LOG.append(" ".join(parts))


def logged(key, value):
    if isinstance(value, bytes):
        return value.hex() if key in ("cid", "gcid", "info_hash") else value.decode("latin-1")
    return str(value)


def next_reply(hub, fields=None):
    with LOCK:
        for field, value, reply in KEYED.get(hub, ()):
            if fields is not None and field in fields and logged(field, fields[field]) == value:
                return reply
        return SCRIPTS[hub].pop(0) if SCRIPTS[hub] else DEFAULTS[hub]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None
        body += chunk
    return head.decode("latin-1"), body[:length]


def respond(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        hub = self.server.hub
        conn = self.request
        conn.settimeout(20)
        try:
            head, body = read_request(conn)
        except (OSError, ValueError):
            return
        if head is None:
            return
        if hub == "cdn":
            target = head.split("\r\n")[0].split(" ")[1]
            record(hub, 0, 0, {"target": target, "lines": head.count("\r\n")})
            return self.answer_page(conn, next_reply(hub))
        try:
            packet = decipher(body)
            version, sequence, command, fields = read_query(hub, packet)
        except (ValueError, struct.error) as error:
            record(hub, 0, 0, {"error": str(error), "length": len(body)})
            return
        fields["request_line"] = head.split("\r\n")[0]
        fields["wire_length"] = len(body)
        record(hub, sequence, command, fields)
        if hub == "shub" and command == 1005:
            # The start-up announcement is answered at once and takes no scripted reply.
            respond(conn, finish_packet(long_head(sequence, 1006, 0), {}))
            return
        self.answer_packet(conn, hub, next_reply(hub, fields), sequence, command)

    def answer_page(self, conn, reply):
        fault = reply.get("fault")
        if fault == "drop":
            return
        if fault == "hold":
            RELEASE["cdn"].wait(30)
            return
        page = reply.get("answer", {}).get("page", "")
        if fault == "oversized":
            page = "<html>" + "x" * 1100 + "<script>{ip:\"127.0.0.1\",port:80}</script></html>"
        respond(conn, page.encode("latin-1"))

    def answer_packet(self, conn, hub, reply, sequence, command):
        fault = reply.get("fault")
        if fault == "drop":
            return
        if fault == "hold":
            RELEASE[hub].wait(30)
            if "answer" not in reply:
                return
        if fault == "oversized":
            head = struct.pack("<III", 54, sequence, 2 * 1048576)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2097164\r\n\r\n" + head + b"\0" * 4096)
            return
        if fault == "wrong_sequence":
            sequence += 1
        plain = WRITERS[hub](sequence, reply.get("answer", {}))
        respond(conn, finish_packet(plain, reply))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def control():
    """Runs the control loop on stdin (also for the fakes that lend this one's state)."""
    def script(order):
        SCRIPTS[order["hub"]].extend(order["replies"])

    def default(order):
        DEFAULTS[order["hub"]] = order["reply"]

    def answer_by(order):
        KEYED[order["hub"]].append((order["field"], str(order["value"]), order["reply"]))

    def release(order):
        RELEASE[order["hub"]].set()

    fake_control.serve({"script": script, "default": default, "answer_by": answer_by, "release": release},
                       lambda: LOG, LOCK)


def main():
    servers = {}
    for hub in HUBS:
        server = Server(("127.0.0.1", 0), Handler)
        server.hub = hub
        servers[hub] = server
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS " + " ".join("%s=%d" % (h, servers[h].server_address[1]) for h in HUBS))
    sys.stdout.flush()
    control()
    # The listeners run on daemon threads: they end with the process.


if __name__ == "__main__":
    main()
