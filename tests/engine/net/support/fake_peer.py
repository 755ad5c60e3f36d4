#!/usr/bin/python3
"""A scripted serving peer of the peer network for the engine's tests, on 127.0.0.1 only.

It speaks the peer protocol over TCP as a peer of version 54, 57, 58 or 62 does, written from the
command tables alone (Python's struct; little-endian; every command is u32 version, u32 length of
what follows the length field, u8 command): it answers a handshake (100) with its reply (101),
a range query (102) with the range list (103) of what it serves, then (from version 58) unchokes
(114); it answers each request (106) with a request response (107) carrying the data, followed
from version 58 by 25 trailer bytes; a cancel (108) with 109, a probe (115) with 116. It listens
for the engine's pipes and can also connect into the engine's listener with a handshake of its own.

Start-up: prints "PORTS peer=P".

Control (one JSON object per line on stdin), each answered with "OK" (or the log):
  {"cmd": "serve", ...}  how the next and the current connections behave:
      "version"  54 | 57 | 58 | 62 (62)
      "file"     path of the content served
      "reply"    result of the handshake reply (0)
      "ranges"   [[start, length], ...] announced, default the whole file
      "unchoke"  true: unchoke after the range list (version 58 and up); false: only when told
      "hold"     true: requests wait until "release"
      "cancel_reply" false: a cancel gets no answer until "release_cancel"
  {"cmd": "connect", "port": P, "cid": HEX, "size": N}  connects to the engine's listener and
      sends a handshake for the content; the connection is then served as any other
  {"cmd": "release", "n": N}   answers N held requests, oldest first (all when N is absent)
  {"cmd": "release_cancel"}     sends the 109 a cancel is waiting for
  {"cmd": "send", "command": C, "hex": H, "version": V}  a command to the current connection
      (body H after the command byte, the connection's version unless V)
  {"cmd": "raw", "hex": H}     bytes as they are
  {"cmd": "close"}             closes the current connection
  {"cmd": "clear"}             forgets the log
  {"cmd": "log"}  every command received, then "END":
      "C at=MS conn=N version=V command=C length=L ..." with the fields of 100, 101, 102, 103 and
      106 decoded, "left" the bytes after the fields the table gives; "X conn=N" when a
      connection ended
  {"cmd": "quit"}
"""

import os
import socket
import struct
import sys
import threading
import time

# The control loop the fakes share (tests/support/fake_control.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import fake_control  # noqa: E402

LOCK = threading.Lock()
LOG = []
START = time.monotonic()
CONFIG = {"version": 62, "file": None, "reply": 0, "ranges": None, "unchoke": True, "hold": False,
          "cancel_reply": True}
CONNS = []          # live connections, newest last
SERVER = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
SERVER.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
SERVER.bind(("127.0.0.1", 0))
SERVER.listen(8)
PEER_ID = b"FAKEPEER0000000V"
CLIENT_KIND = 105


def now_ms():
    return int((time.monotonic() - START) * 1000)


def command(version, cmd, body=b""):
    return struct.pack("<IIB", version, len(body) + 1, cmd) + body


def handshake_tail(version, first_extension_version):
    """What a peer of the version writes after the handshake value."""
    out = b""
    if version >= 52:
        out += struct.pack("<QQB", 0, 0, 1)
    if version >= 55:
        out += struct.pack("<IIII", 0, 0, 0, 0)
    if version >= 58:
        out += struct.pack("<I", CLIENT_KIND)
    if version >= 59:
        out += struct.pack("<I", 4)
    if version >= first_extension_version:
        out += struct.pack("<BI", 0, 0)
    return out


def entry(start, length):
    """A range-list entry: the byte counts in the nibbles of the first byte."""
    def le(v):
        b = b""
        while v:
            b += bytes([v & 0xFF])
            v >>= 8
        return b
    s, n = le(start), le(length)
    return bytes([len(s) | (len(n) << 4)]) + s + n


class Conn:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.wlock = threading.Lock()
        self.held = []            # requests waiting: (offset, length)
        self.releasing = False    # held requests are being answered (new ones queue behind them)
        self.cancel_waiting = False
        self.data = b""
        with LOCK:
            cfg = dict(CONFIG)
        self.cfg = cfg
        if cfg["file"]:
            with open(cfg["file"], "rb") as f:
                self.data = f.read()

    @property
    def version(self):
        return self.cfg["version"]

    def write(self, data):
        with self.wlock:
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def respond(self, offset, length):
        piece = self.data[offset:offset + length]
        body = struct.pack("<B", 0)
        if self.version >= 54:
            body += struct.pack("<QI", offset, len(piece))
        body += piece
        if self.version >= 58:
            body += b"T" * 25
        self.write(command(self.version, 107, body))

    def release(self, n):
        # Answers go out in the order the requests came, as from a real peer: requests that come
        # while held ones are being answered are parked behind them and answered in the next
        # round (when holding is off), never by the connection's thread in between.
        first = True
        while True:
            with LOCK:
                if not first and CONFIG["hold"]:
                    self.releasing = False
                    return
                count = len(self.held) if n is None or not first else min(n, len(self.held))
                todo, self.held = self.held[:count], self.held[count:]
                self.releasing = bool(todo)
                if not todo:
                    return
            first = False
            for offset, length in todo:
                self.respond(offset, length)

    def handle(self, ver, cmd, body):
        rec = {"at": now_ms(), "conn": self.number, "version": ver, "command": cmd, "length": len(body) + 1}
        left = decode(cmd, ver, body, rec)
        rec["left"] = left
        held = False
        with LOCK:
            cfg = dict(CONFIG)
            # A held request is parked before it is logged, so that a test that saw it logged and
            # then releases the held ones always finds it.
            if cmd == 106 and len(body) >= 17 and (cfg["hold"] or self.held or self.releasing):
                self.held.append(struct.unpack_from("<QQ", body, 1))
                held = True
            if cmd == 108:
                self.held = []
                self.cancel_waiting = not cfg["cancel_reply"]
            LOG.append(rec)
        v = self.version
        if cmd == 100:
            body = struct.pack("<BI", cfg["reply"], 16) + PEER_ID + struct.pack("<I", 0x10400)
            body += handshake_tail(v, 60)
            self.write(command(v, 101, body))
        elif cmd == 102:
            ranges = cfg["ranges"] if cfg["ranges"] is not None else [[0, len(self.data)]]
            entries = b"".join(entry(s, n) for s, n in ranges)
            self.write(command(v, 103, struct.pack("<BI", 0, len(ranges)) + entries))
            if v >= 58 and cfg["unchoke"]:
                self.write(command(v, 114))
        elif cmd == 106 and len(body) >= 17 and not held:
            offset, length = struct.unpack_from("<QQ", body, 1)
            self.respond(offset, length)
        elif cmd == 108 and cfg["cancel_reply"]:
            self.write(command(v, 109))
        elif cmd == 115:
            self.write(command(v, 116))

    def run(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 9:
                ver, length, cmd = struct.unpack_from("<IIB", buf, 0)
                if len(buf) < 8 + length:
                    break
                self.handle(ver, cmd, buf[9:8 + length])
                buf = buf[8 + length:]
        with LOCK:
            LOG.append({"tag": "X", "conn": self.number})
            if self in CONNS:
                CONNS.remove(self)
        self.sock.close()


def read_id(body, at, n):
    if len(body) < at + 4 + n:
        return None, len(body)
    (m,) = struct.unpack_from("<I", body, at)
    if m != n:
        return None, len(body)
    return body[at + 4:at + 4 + n].hex(), at + 4 + n


def decode(cmd, ver, body, rec):
    """The fields of what the engine sends; returns the bytes left after them."""
    try:
        if cmd == 100:
            (rec["hid"], rec["one_a"]) = struct.unpack_from("<IB", body, 0)
            rec["cid"], at = read_id(body, 5, 20)
            (rec["size"], rec["one_b"]) = struct.unpack_from("<QB", body, at)
            rec["peer"], at = read_id(body, at + 9, 16)
            (n,) = struct.unpack_from("<I", body, at)
            rec["address"] = body[at + 4:at + 4 + n].decode("ascii")
            at += 4 + n
            (rec["port"], rec["value"], z1, z2, rec["public"]) = struct.unpack_from("<IIQQB", body, at)
            at += 25
            words = struct.unpack_from("<IIIIII", body, at)
            rec["words"] = ",".join(str(w) for w in words)
            at += 24
            (rec["tail_byte"], rec["ext"]) = struct.unpack_from("<BI", body, at)
            at += 5
            rec["zeros"] = 1 if (z1, z2) == (0, 0) else 0
            return len(body) - at
        if cmd == 101:
            (rec["result"],) = struct.unpack_from("<B", body, 0)
            rec["peer"], at = read_id(body, 1, 16)
            (rec["value"],) = struct.unpack_from("<I", body, at)
            at += 4 + 17
            rec["words"] = ",".join(str(w) for w in struct.unpack_from("<IIIIII", body, at))
            at += 24 + 5
            return len(body) - at
        if cmd == 102:
            (flag, start, end) = struct.unpack_from("<BII", body, 0)
            rec["query"] = "%d,%d,%d" % (flag, start, end)
            return len(body) - 9
        if cmd == 103:
            (flag, count) = struct.unpack_from("<BI", body, 0)
            rec["entries"] = count
            return len(body) - 5
        if cmd == 106:
            (flag, offset, length, window, kind) = struct.unpack_from("<BQQIB", body, 0)
            rest = struct.unpack_from("<IIIIIIB", body, 22)
            rec["offset"] = offset
            rec["bytes"] = length
            rec["fixed"] = 1 if (flag, window, kind, rest) == (1, 8192, 5, (0, 0, 0, 0, 0, 0, 0)) else 0
            return len(body) - 47
        return len(body)
    except struct.error:
        rec["short"] = 1
        return 0


def accept_loop():
    number = 0
    while True:
        try:
            sock, _ = SERVER.accept()
        except OSError:
            return
        number += 1
        start_conn(sock, number)


NUMBER = [1000]


def start_conn(sock, number):
    conn = Conn(sock, number)
    with LOCK:
        CONNS.append(conn)
    threading.Thread(target=conn.run, daemon=True).start()
    return conn


def current():
    with LOCK:
        return CONNS[-1] if CONNS else None


def serve_order(cmd):
    with LOCK:
        CONFIG.update({k: v for k, v in cmd.items() if k != "cmd"})
        conns = list(CONNS)
    for c in conns:
        c.cfg.update({k: v for k, v in cmd.items() if k not in ("cmd", "file")})


def connect(cmd):
    sock = socket.create_connection(("127.0.0.1", cmd["port"]))
    NUMBER[0] += 1
    conn = start_conn(sock, NUMBER[0])
    v = conn.version
    body = struct.pack("<IBI", 0x80000001, 1, 20) + bytes.fromhex(cmd["cid"])
    body += struct.pack("<QBI", cmd["size"], 1, 16) + PEER_ID
    body += struct.pack("<I", 9) + b"127.0.0.1" + struct.pack("<II", 0, 0x10400)
    body += handshake_tail(v, 61)
    conn.write(command(v, 100, body))


def release(cmd):
    c = current()
    if c:
        c.release(cmd.get("n"))


def release_cancel(cmd):
    c = current()
    with LOCK:
        waiting = c is not None and c.cancel_waiting
        if waiting:
            c.cancel_waiting = False
    if waiting:
        c.write(command(c.version, 109))


def send(cmd):
    c = current()
    if c:
        c.write(command(cmd.get("version", c.version), cmd["command"], bytes.fromhex(cmd.get("hex", ""))))


def raw(cmd):
    c = current()
    if c:
        c.write(bytes.fromhex(cmd["hex"]))


def clear(cmd):
    with LOCK:
        LOG.clear()


def close(cmd):
    c = current()
    if c:
        try:
            c.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def log_lines():
    lines = []
    with LOCK:
        for rec in LOG:
            tag = rec.get("tag", "C")
            fields = " ".join("%s=%s" % (k, v) for k, v in rec.items() if k != "tag" and v is not None)
            lines.append(tag + " " + fields)
    return lines


def main():
    threading.Thread(target=accept_loop, daemon=True).start()
    print("PORTS peer=%d" % SERVER.getsockname()[1], flush=True)
    fake_control.serve({"serve": serve_order, "connect": connect, "release": release,
                        "release_cancel": release_cancel, "send": send, "raw": raw, "clear": clear,
                        "close": close}, log_lines)


if __name__ == "__main__":
    main()
