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
      "D at=MS from=PORT version=V type=T ..." with the fields of types 0, 1 and 2 decoded
      (peer / me / node ids in hex, "zeros"=1 when the fields that must be zero are, "left" the
      bytes after the known fields)
  {"cmd": "clear"} forgets the log
  {"cmd": "quit"}
"""

import json
import socket
import struct
import sys
import threading
import time

LOCK = threading.Lock()
LOG = []
MODE = {"mode": "silent", "node_port": 0, "version": 59}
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


def main():
    threading.Thread(target=serve, daemon=True).start()
    print("PORTS nat=%d stranger=%d" % (NAT.getsockname()[1], STRANGER.getsockname()[1]), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        what = cmd["cmd"]
        if what == "quit":
            break
        if what == "lookups":
            with LOCK:
                MODE.update({k: cmd[k] for k in ("mode", "node_port", "version") if k in cmd})
        elif what == "send":
            sock = STRANGER if cmd.get("from") == "stranger" else NAT
            sock.sendto(build(cmd), ("127.0.0.1", cmd["to"]))
        elif what == "clear":
            with LOCK:
                LOG.clear()
        elif what == "log":
            with LOCK:
                for rec in LOG:
                    print("D " + " ".join("%s=%s" % (k, v) for k, v in rec.items() if v is not None))
            print("END", flush=True)
            continue
        print("OK", flush=True)


if __name__ == "__main__":
    main()
