#!/usr/bin/python3
"""A fake NAT server and super node for the engine's peer transport tests, on 127.0.0.1 only.

One UDP socket plays both the NAT server (super-node lookups, detaches) and the super node this
device attaches to; a second socket ("stranger") sends what only the first may send, to show
that the engine ignores it. Written from the transport's command tables alone: every datagram
is read and written with Python's struct (u32 version, u8 type, little-endian fields, IPv4
addresses in network order).

Start-up: prints "PORTS nat=P stranger=Q".

Control (one JSON object per line on stdin), each answered with "OK" (or the log):
  {"cmd": "lookups", "mode": "found" | "not_found" | "silent", "node_port": N, "version": V}
      how type-0 lookups are answered: with a type-255 answer naming 127.0.0.1:N (result 1),
      result 0, or not at all; V is the answer's version (59 by default)
  {"cmd": "send", "to": PORT, "from": "nat" | "stranger", "type": T, ...fields}
      sends one command to the engine's UDP port:
        254 attach:    "result" (1), "node" (hex peer id), "node_port" (the nat socket by default)
        253 heartbeat: "node" (hex peer id)
        11  detach:    nothing
        255 answer:    "result", "peer" (hex), "node_port", "version"
        any type:      "hex" the body after the type byte; "version" overrides 59
  {"cmd": "log"}   every datagram received on the nat socket, then "END":
      "D at=MS from=PORT version=V type=T ..." with the fields of types 0, 1, 2, 3, 5, 6 (SYN),
      130 and 134 decoded
      (peer / me / node ids in hex, "zeros"=1 when the fields that must be zero are, "left" the
      bytes after the known fields)
  {"cmd": "clear"} forgets the log
  {"cmd": "relay", "drop_every": N}
      plays the super node for engines that attached to it (their keep-attached, type 2, tells
      where each is): a UDP-broker request (134) is relayed as 135 and a TCP-broker request (130)
      as 131 to the peer it names, with the requester's address as seen; a punching request (3)
      opens a relay pair of UDP sockets between the two (every N-th datagram through it is lost,
      0 for none) and is relayed as 4 naming the requester's relay socket, and answered with 252
      naming the peer's (or with 252 without addresses when the peer is not attached); each lost
      datagram is logged as type 999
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
MODE = {"mode": "silent", "node_port": 0, "version": 59, "relay": False, "drop_every": 0}
ATTACHED = {}   # peer id (hex) -> (host, port) of an engine that sent keep-attached
LOST = 999      # the log's type for a datagram the relay pair lost
START = time.monotonic()

NAT = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
NAT.bind(("127.0.0.1", 0))
STRANGER = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
STRANGER.bind(("127.0.0.1", 0))
LOOPBACK = socket.inet_aton("127.0.0.1")


def read_id(data, at):
    """A peer id as it travels: u32 16, then 16 bytes. (hex, next offset) or (None, at)."""
    if len(data) < at + 20:
        return None, at
    (n,) = struct.unpack_from("<I", data, at)
    if n != 16:
        return None, at
    return data[at + 4:at + 20].hex(), at + 20


def decode(data, sender_port):
    rec = {"at": int((time.monotonic() - START) * 1000), "from": sender_port}
    if len(data) < 5:
        rec["short"] = 1
        return rec
    version, kind = struct.unpack_from("<IB", data, 0)
    rec["version"] = version
    rec["type"] = kind
    at = 5
    if kind == 0:
        rec["peer"], at = read_id(data, at)
    elif kind == 1:
        rec["me"], at = read_id(data, at)
        if len(data) >= at + 4:
            (flag,) = struct.unpack_from("<I", data, at)
            rec["flag"] = flag
            at += 4
            if flag == 1:
                rec["node"], at = read_id(data, at)
    elif kind == 2:
        rec["me"], at = read_id(data, at)
        if len(data) >= at + 14:
            a, b, c, d = struct.unpack_from("<IHII", data, at)
            rec["zeros"] = 1 if (a, b, c, d) == (0, 0, 0, 0) else 0
            at += 14
    elif kind in (130, 134) and len(data) >= at + 10:
        rec["number"], = struct.unpack_from("<I", data, at)
        rec["address"] = socket.inet_ntoa(data[at + 4:at + 8])
        rec["port"], = struct.unpack_from("<H", data, at + 8)
        rec["peer"], at = read_id(data, at + 10)
        if kind == 134:
            rec["me"], at = read_id(data, at)
    elif kind == 3:
        rec["me"], at = read_id(data, at)
        rec["peer"], at = read_id(data, at)
        if len(data) >= at + 16:
            rec["conn"], a, b, c, d = struct.unpack_from("<HIHII", data, at)
            rec["zeros"] = 1 if (a, b, c, d) == (0, 0, 0, 0) else 0
            at += 16
    elif kind == 5:
        rec["me"], at = read_id(data, at)
        if len(data) >= at + 4:
            zero, rec["conn"] = struct.unpack_from("<HH", data, at)
            rec["zeros"] = 1 if zero == 0 else 0
            at += 4
    elif kind == 6 and len(data) >= at + 28:
        (rec["flag"], rec["sender"], rec["receiver"], rec["key"], rec["isn"], rec["ack"], rec["window"],
         zero) = struct.unpack_from("<IHHIIIII", data, at)
        rec["zeros"] = 1 if zero == 0 else 0
        at += 28
    rec["left"] = len(data) - at
    return rec


def lookup_answer(result, peer_hex, node_port, version):
    body = struct.pack("<BI", result, 0)
    body += struct.pack("<I", 16) + bytes.fromhex("4e" * 16)   # the node's own id
    body += LOOPBACK + struct.pack("<H", node_port)
    if version >= 51:
        body += struct.pack("<I", 16) + bytes.fromhex(peer_hex)
    if version > 51:
        body += struct.pack("<I", 0)
    return struct.pack("<IB", version, 255) + body


def serve():
    while True:
        try:
            data, (host, port) = NAT.recvfrom(2048)
        except OSError:
            return
        rec = decode(data, port)
        with LOCK:
            LOG.append(rec)
            mode = dict(MODE)
        if rec.get("type") == 0 and rec.get("peer") and mode["mode"] != "silent":
            result = 1 if mode["mode"] == "found" else 0
            NAT.sendto(lookup_answer(result, rec["peer"], mode["node_port"], mode["version"]), (host, port))
        if mode["relay"]:
            relay(rec, host, port, mode["drop_every"])


def peer_id(hex_id):
    return struct.pack("<I", 16) + bytes.fromhex(hex_id)


def forward(a, b, peer, drop_every):
    """Datagrams arriving at socket a go on from socket b to peer; every drop_every-th is lost."""
    count = 0
    while True:
        try:
            data, _ = a.recvfrom(2048)
        except OSError:
            return
        count += 1
        if drop_every and count % drop_every == 0:
            with LOCK:
                LOG.append({"at": int((time.monotonic() - START) * 1000), "type": LOST})
            continue
        b.sendto(data, peer)


def relay(rec, host, port, drop_every):
    kind = rec.get("type")
    if kind == 2 and rec.get("me"):
        with LOCK:
            ATTACHED[rec["me"]] = (host, port)
        return
    with LOCK:
        target = ATTACHED.get(rec.get("peer"))
    if kind == 134 and target:
        body = struct.pack("<I", rec["number"]) + socket.inet_aton(host) + struct.pack("<H", port) + peer_id(rec["me"])
        NAT.sendto(struct.pack("<IB", 59, 135) + body, target)
    elif kind == 130 and target:
        body = struct.pack("<I", rec["number"]) + socket.inet_aton(host) + struct.pack("<H", rec["port"])
        NAT.sendto(struct.pack("<IB", 59, 131) + body, target)
    elif kind == 3 and rec.get("peer"):
        head = struct.pack("<IB", 59, 252) + peer_id(rec["me"]) + peer_id(rec["peer"])
        if not target:
            NAT.sendto(head + b"\x00", (host, port))
            return
        # Two sockets: the requester talks to its own, the peer to the other.
        to_requester = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        to_peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        to_requester.bind(("127.0.0.1", 0))
        to_peer.bind(("127.0.0.1", 0))
        threading.Thread(target=forward, args=(to_peer, to_requester, (host, port), drop_every), daemon=True).start()
        threading.Thread(target=forward, args=(to_requester, to_peer, target, drop_every), daemon=True).start()
        seen_by_peer = to_peer.getsockname()[1]
        seen_by_requester = to_requester.getsockname()[1]
        body = peer_id(rec["me"]) + LOOPBACK + struct.pack("<HHIHH", seen_by_peer, rec["conn"], 0, seen_by_peer,
                                                            seen_by_peer)
        NAT.sendto(struct.pack("<IB", 59, 4) + body, target)
        answer = head + b"\x01" + LOOPBACK + struct.pack("<HHIHH", seen_by_requester, rec["conn"], 0,
                                                          seen_by_requester, seen_by_requester)
        NAT.sendto(answer, (host, port))


def build(cmd):
    kind = cmd["type"]
    version = cmd.get("version", 59)
    if "hex" in cmd:
        return struct.pack("<IB", version, kind) + bytes.fromhex(cmd["hex"])
    node_port = cmd.get("node_port", NAT.getsockname()[1])
    if kind == 254:
        body = struct.pack("<BHI", cmd.get("result", 1), 0, 1)
        body += struct.pack("<I", 16) + bytes.fromhex(cmd["node"]) + LOOPBACK + struct.pack("<H", node_port)
        return struct.pack("<IB", version, kind) + body
    if kind == 253:
        return struct.pack("<IB", version, kind) + struct.pack("<I", 16) + bytes.fromhex(cmd["node"])
    if kind == 11:
        return struct.pack("<IB", version, kind) + struct.pack("<I", 0)
    if kind == 255:
        return lookup_answer(cmd.get("result", 1), cmd["peer"], node_port, version)
    raise ValueError("no builder for type %d" % kind)


def relay_mode(cmd):
    with LOCK:
        MODE.update({"relay": True, "drop_every": cmd.get("drop_every", 0)})


def lookups(cmd):
    with LOCK:
        MODE.update({k: cmd[k] for k in ("mode", "node_port", "version") if k in cmd})


def send(cmd):
    sock = STRANGER if cmd.get("from") == "stranger" else NAT
    sock.sendto(build(cmd), ("127.0.0.1", cmd["to"]))


def clear(cmd):
    with LOCK:
        LOG.clear()


def log_lines():
    with LOCK:
        return ["D " + " ".join("%s=%s" % (k, v) for k, v in rec.items() if v is not None) for rec in LOG]


def main():
    threading.Thread(target=serve, daemon=True).start()
    print("PORTS nat=%d stranger=%d" % (NAT.getsockname()[1], STRANGER.getsockname()[1]), flush=True)
    fake_control.serve({"relay": relay_mode, "lookups": lookups, "send": send, "clear": clear}, log_lines)


if __name__ == "__main__":
    main()
