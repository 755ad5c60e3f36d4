#!/usr/bin/python3
"""A fake member service for the member session's tests, on 127.0.0.1 only.

Written from the packet tables alone (Python's struct and hashlib), not from the client's code.
One process, one listener per server: "main" (member login server), "portal" (member server
lists), "vip" (VIP server), "vip_portal" (VIP server lists), "avatar" (pictures over GET) and
"l1" .. "l16", servers a list can name. Every listener answers every command the same way; what
differs is what the test scripts for it.

Requests are read whole (HTTP POST with a Content-Length, one request per connection), checked
against the tables (protocol mark, length field, client trailer, nothing left over), logged and
answered; the connection then closes.

The login is checked as the service would: the account's password digest P = md5(password) in
lower-case hex, D = md5(P); the clear D must match, and the encrypted field is decrypted with the
fake's own private key (the public half is announced at start-up and given to the client through
its settings): both halves must carry D's halves.

Start-up: prints "PORTS main=P portal=P ... l16=P KEY <modulus hex> <exponent hex>".

Control (one JSON object per line on stdin), each answered with "OK" (or the log and "END"):
  {"cmd": "account", "name": N, "password": W, ...}  an account; further keys are its answer fields
  {"cmd": "script", "server": S, "command": C, "replies": [R, ...]}  replies for the next
                                                     requests of command C to server S, in order
  {"cmd": "default", "server": S, "command": C, "reply": R}   the reply once the script is used up
  {"cmd": "picture", "path": P, "hex": H}            the bytes GET P answers with (else 404)
  {"cmd": "release", "server": S}                    held requests of S go on
  {"cmd": "reset"}                                   back to the start: no account, script, picture
                                                     or log (held requests are let go)
  {"cmd": "log"}                                     every request so far, then "END"
  {"cmd": "quit"}
A log line: "R server=S command=C seq=N key=value ..." (values percent-encoded); a GET is logged
with command 0 and its path; a request that breaks the tables with "error=...".

A reply R is a dict of answer fields that replace the account's (result, kick, points, servers,
count, nickname, nickname_hex, ...), and optionally a fault:
  "drop"    the connection closes without an answer
  "hold"    nothing until "release" or until the client gives up; then the answer
  "status"  an HTTP answer with the status R["status"] and no packet
  "cut"     the last R["cut"] bytes of the packet are not sent
Server lists: "servers" names listeners ("l1") or gives [address text, port] pairs; "count"
announces another number of entries than are sent.
"""

import hashlib
import os
import socket
import socketserver
import struct
import sys
import threading

# The engine tests' hub fake lends its request reader and the log's value coding; the control
# loop is the one the fakes share (tests/support/fake_control.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "engine", "net",
                                "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import fake_control  # noqa: E402
from fake_hubs import pct, read_request  # noqa: E402

SERVERS = ["main", "portal", "vip", "vip_portal", "avatar"] + ["l%d" % i for i in range(1, 17)]

# The fake's RSA key: two 64-bit primes; the modulus lies between 2^96 and 2^128 as the client
# requires.
P_PRIME = 0xAAC1EAED16C2C697
Q_PRIME = 0xBE9A29607B9672AB
MODULUS = P_PRIME * Q_PRIME
EXPONENT = 0x10001
PRIVATE = pow(EXPONENT, -1, (P_PRIME - 1) * (Q_PRIME - 1))

LOCK = threading.Lock()
ACCOUNTS = {}        # name -> fields
SESSIONS = {}        # user id -> session key
SCRIPTS = {}         # (server, command) -> [reply]
DEFAULTS = {}        # (server, command) -> reply
PICTURES = {}        # path -> bytes
RELEASE = {s: threading.Event() for s in SERVERS}
LOG = []
PORTS = {}
NEXT_KEY = [0]


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


# ---- Reading requests --------------------------------------------------------------------------

class Fields:
    def __init__(self, data, at):
        self.data = data
        self.at = at

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise ValueError("short request")
        value = struct.unpack_from(fmt, self.data, self.at)[0]
        self.at += size
        return value

    def text(self):
        n = self.take("<I")
        if self.at + n > len(self.data):
            raise ValueError("text past the end")
        value = self.data[self.at:self.at + n]
        self.at += n
        return value

    def trailer(self):
        kind = self.take("<B")
        version = self.text()
        if kind != 4 or version != b"1.2.2.3":
            raise ValueError("bad client trailer")


def read_login(f):
    q = {"name": f.text(), "kind": f.take("<B"), "zero": f.take("<I")}
    f.trailer()
    q.update({"encrypted": f.text(), "device": f.text(), "digest": f.text()})
    return q


def read_session(f):
    q = {"user_id": f.take("<Q"), "session_key": f.text()}
    f.trailer()
    return q


def read_vip(f):
    q = {"user_id": f.take("<Q")}
    f.trailer()
    return q


def read_report(f):
    q = {"user_id": f.take("<Q"), "session_key": f.text()}
    f.trailer()
    q.update({"file_size": f.take("<Q"), "cid": f.text(), "text": f.text(), "end1": f.take("<B"),
              "end2": f.take("<I")})
    return q


def read_list(f):
    f.trailer()
    return {"host": f.text(), "address": f.text(), "port": f.take("<H"), "family": f.take("<I")}


READERS = {1: read_login, 3: read_session, 17: read_session, 9: read_session, 19: read_vip, 5: read_report,
           23: read_list}


def read_packet(body):
    if len(body) < 20:
        raise ValueError("shorter than a header")
    mark, seq, length, r1, r2, command = struct.unpack_from("<IIIIHH", body, 0)
    if mark != 100 or length != len(body) - 12 or r1 or r2:
        raise ValueError("bad header")
    reader = READERS.get(command)
    if reader is None:
        raise ValueError("unknown command %d" % command)
    f = Fields(body, 20)
    fields = reader(f)
    if f.at != len(body):
        raise ValueError("%d bytes left over" % (len(body) - f.at))
    return seq, command, fields


# ---- Checking a login ---------------------------------------------------------------------------

def encrypted_ok(field, digest):
    """Both halves of the encrypted field decrypt to the halves of D followed by 8 hex digits."""
    try:
        text = field.decode("ascii")
        if len(text) != 64 or text != text.upper():
            return False
        for i, half in enumerate((text[:32], text[32:])):
            h = pow(int(half, 16), PRIVATE, MODULUS)
            if h >= 1 << 96 or (h >> 32) != int(digest[16 * i:16 * i + 16], 16):
                return False
        return True
    except ValueError:
        return False


def account_of(name):
    return ACCOUNTS.get(name.decode("utf-8", "replace"))


# ---- Writing answers ---------------------------------------------------------------------------

def s(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def text_field(a, key):
    if key + "_hex" in a:
        return bytes.fromhex(a[key + "_hex"])
    return a.get(key, "")


def answer_login(a):
    out = struct.pack("<B", a.get("result", 0))
    if a.get("result", 0):
        return out
    return out + struct.pack("<Q", a["user_id"]) + s(text_field(a, "account_name")) + \
        struct.pack("<QB", a.get("account_number", 0), a.get("name_kind", 1)) + s(a.get("session_key", "")) + \
        s(a.get("unnamed", "x" * 80)) + s(text_field(a, "avatar_url"))


def answer_user_info(a):
    out = struct.pack("<B", a.get("result", 0))
    if a.get("result", 0):
        return out
    return out + s(text_field(a, "nickname")) + struct.pack("<IBI", a.get("points", 0), a.get("level", 1),
                                                            a.get("rank", 0)) + \
        b"\x00" + s("a") + s("b") + s("c") + b"\x00\x00" + struct.pack("<II", 0, 0) + s("d")


def answer_vip(a):
    out = struct.pack("<H", a.get("result", 0))
    if a.get("result", 0):
        return out
    return out + struct.pack("<BIHII", a.get("vip_flag", 0), 0, a.get("vip_type", 0), 0, 0) + s("e") + s("f") + \
        struct.pack("<BBI", 0, 0, 0)


def answer_keepalive(a):
    out = struct.pack("<B", a.get("result", 0))
    if a.get("result", 0):
        return out
    return out + struct.pack("<QB", a.get("user_id", 0), 0) + s(a.get("note", "")) + struct.pack("<B", a.get("kick", 0))


def answer_report(a):
    out = struct.pack("<B", a.get("result", 0))
    if a.get("result", 0):
        return out
    return out + struct.pack("<IIII", 11, 22, a.get("points", 0), 44)


def answer_logout(a):
    return struct.pack("<B", a.get("result", 0))


def answer_list(a):
    entries = []
    for item in a.get("servers", []):
        if isinstance(item, str):
            entries.append(("127.0.0.1", PORTS[item]))
        else:
            entries.append((item[0], item[1]))
    out = struct.pack("<I", a.get("count", len(entries)))
    for address, port in entries:
        out += s(address) + struct.pack("<H", port)
    return out


WRITERS = {1: answer_login, 3: answer_user_info, 19: answer_vip, 17: answer_keepalive, 5: answer_report,
           9: answer_logout, 23: answer_list}


def packet(seq, command, payload):
    body = struct.pack("<HH", 0, command) + payload
    return struct.pack("<III", 100, seq, len(body) + 4) + struct.pack("<I", 0) + body


# ---- What each command answers by default -------------------------------------------------------

def session_fields(fields):
    key = SESSIONS.get(fields["user_id"])
    return key is not None and key == fields["session_key"]


def default_answer(command, fields, log):
    """The answer fields the service would give (before the script's replace them)."""
    if command == 1:
        account = account_of(fields["name"])
        if account is None:
            log["account"] = 0
            return {"result": 2}
        expected = md5_hex(account["digest"].encode("ascii"))
        log["digest_ok"] = int(fields["digest"].decode("ascii", "replace") == expected)
        log["encrypted_ok"] = int(encrypted_ok(fields["encrypted"], expected))
        if not log["digest_ok"]:
            return {"result": 3}
        NEXT_KEY[0] += 1
        key = "key-%d-%d" % (account["user_id"], NEXT_KEY[0])
        SESSIONS[account["user_id"]] = key.encode("ascii")
        answer = dict(account)
        answer["session_key"] = key
        return answer
    if command in (3, 17, 9, 5):
        log["session_ok"] = int(session_fields(fields))
    account = next((a for a in ACCOUNTS.values() if a["user_id"] == fields.get("user_id")), None)
    if command == 9 and log["session_ok"]:
        SESSIONS.pop(fields["user_id"], None)
    if command == 5 and account is not None:
        account["points"] = account.get("points", 0) + 1
    answer = dict(account) if account is not None else {"result": 9}
    if command == 23:
        answer = {"servers": []}
    if command == 17:
        answer["kick"] = 0
    return answer


def next_reply(server, command):
    key = (server, command)
    with LOCK:
        if SCRIPTS.get(key):
            return SCRIPTS[key].pop(0)
        return DEFAULTS.get(key, {})


# ---- Serving -----------------------------------------------------------------------------------

def record(server, command, seq, fields):
    parts = ["R", "server=" + server, "command=%d" % command, "seq=%d" % seq]
    for key, value in fields.items():
        parts.append("%s=%s" % (key, pct(value)))
    with LOCK:
        LOG.append(" ".join(parts))


def respond(conn, status, body):
    reason = b"OK" if status == 200 else b"Error"
    conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % (status, reason, len(body)) + body)


def hold(conn, server):
    """Waits for "release" or for the client to close; true when released."""
    conn.settimeout(0.05)
    while not RELEASE[server].is_set():
        try:
            if conn.recv(4096) == b"":
                return False
        except socket.timeout:
            continue
        except OSError:
            return False
    return True


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.name
        conn = self.request
        conn.settimeout(20)
        try:
            head, body = read_request(conn)
        except (OSError, ValueError):
            return
        if head is None:
            return
        request_line = head.split("\r\n")[0]
        method, target = request_line.split(" ")[:2]
        if method == "GET":
            record(server, 0, 0, {"path": target})
            reply = next_reply(server, 0)
            if self.fault(conn, server, reply):
                return
            picture = PICTURES.get(target)
            respond(conn, 200 if picture is not None else 404, picture or b"not here")
            return
        try:
            seq, command, fields = read_packet(body)
        except (ValueError, struct.error) as error:
            record(server, 0, 0, {"error": str(error), "length": len(body), "line": request_line})
            return
        log = dict(fields)
        log["line"] = request_line
        with LOCK:
            answer = default_answer(command, fields, log)
        reply = next_reply(server, command)
        answer.update({k: v for k, v in reply.items() if k not in ("fault", "status", "cut")})
        record(server, command, seq, log)
        if self.fault(conn, server, reply):
            return
        out = packet(seq, command, WRITERS[command](answer))
        if reply.get("fault") == "cut":
            out = out[:len(out) - reply.get("cut", 1)]
        respond(conn, 200, out)

    def fault(self, conn, server, reply):
        """Applies the reply's fault; true when nothing more is to be sent."""
        fault = reply.get("fault")
        if fault == "drop":
            return True
        if fault == "hold":
            return not hold(conn, server)
        if fault == "status":
            respond(conn, reply.get("status", 500), b"<html>no</html>")
            return True
        return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def add_account(order):
    account = {k: v for k, v in order.items() if k not in ("cmd", "password")}
    account.setdefault("user_id", 42)
    account.setdefault("account_name", order["name"])
    account["digest"] = md5_hex(order["password"].encode("utf-8"))
    if "avatar_url" not in account:
        account["avatar_url"] = "http://127.0.0.1:%d/avatar/%d.jpg" % (PORTS["avatar"], account["user_id"])
    ACCOUNTS[order["name"]] = account


def script(order):
    SCRIPTS.setdefault((order["server"], order["command"]), []).extend(order["replies"])


def default(order):
    DEFAULTS[(order["server"], order["command"])] = order["reply"]


def picture(order):
    PICTURES[order["path"]] = bytes.fromhex(order["hex"])


def release(order):
    RELEASE[order["server"]].set()


def reset(order):
    for table in (ACCOUNTS, SESSIONS, SCRIPTS, DEFAULTS, PICTURES):
        table.clear()
    del LOG[:]
    for name in SERVERS:
        RELEASE[name].set()
        RELEASE[name] = threading.Event()


def main():
    servers = {}
    for name in SERVERS:
        server = Server(("127.0.0.1", 0), Handler)
        server.name = name
        servers[name] = server
        PORTS[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS " + " ".join("%s=%d" % (n, PORTS[n]) for n in SERVERS) + " KEY %X %X" % (MODULUS, EXPONENT))
    sys.stdout.flush()
    fake_control.serve({"account": add_account, "script": script, "default": default, "picture": picture,
                        "release": release, "reset": reset}, lambda: LOG, LOCK)


if __name__ == "__main__":
    main()
