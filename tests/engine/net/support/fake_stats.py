#!/usr/bin/python3
"""Fake statistics receivers for the engine's report channels, on 127.0.0.1 only.

One process, one listener per channel: "shub", "stat", "bt", "emule" (hub packets in HTTP POST
bodies, enciphered) and "emb" (usage statistics: the report header, in the clear). Written from
the packet tables alone: struct for the packets, python3-cryptography for the body cipher.

Each connection carries one request, which is read whole (no Host line needed: the request line
names the receiver), decoded, logged and answered; then the connection closes, as the request's
"Connection: Close" asks.

Start-up: prints one line "PORTS shub=P stat=P bt=P emule=P emb=P".

Control (one JSON object per line on stdin):
  {"cmd": "script", "hub": C, "replies": [R, ...]}      replies for the next requests, in order
  {"cmd": "default", "hub": C, "reply": R}              the reply once the script is used up
  {"cmd": "release", "hub": C}                          lets silent connections of C close
  {"cmd": "log"}                                        every request so far, then "END"
  {"cmd": "quit"}
Every command is answered with "OK" (or the log). A log line is
  "R hub=C seq=N command=M version=V length=L host_line=0|1 request_line=... body=hex"
with values percent-encoded ("body" is the packet after its header, deciphered), followed by the
report's fields as its command's table (FIELDS below) reads them, each prefixed "f_".

A reply R is a dict; by default {} (an acknowledgement of command + 1):
  "command": M      acknowledge with this command instead
  "interval": S     a six-word acknowledgement (report header form) whose sixth word is S
  "total": N        pad the acknowledgement so that the response (HTTP header included) is N bytes
                    (sent in the clear whatever the channel; meant for sizes around 1024)
  "fault": "drop"   close without an answer
           "silent" keep the connection open without an answer until "release"
           "bad_padding" the last deciphered byte of the acknowledgement is 0 (hub channels)
"""

import socketserver
import struct
import sys
import threading

# The hubs' fake lends its cipher, request reader, control loop and state (keyed by channel here).
import fake_hubs as hubs
from fake_hubs import encipher, key_of, pct, read_request

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHANNELS = ["shub", "stat", "bt", "emule", "emb"]
for _channel in CHANNELS:
    hubs.SCRIPTS[_channel] = []
    hubs.DEFAULTS[_channel] = {}
    hubs.RELEASE[_channel] = threading.Event()


def decipher(packet):
    """Strict: a request that is not enciphered, or whose padding is not whole, is refused."""
    body = packet[12:]
    if len(body) == 0 or len(body) % 16:
        raise ValueError("not enciphered")
    dec = Cipher(algorithms.AES(key_of(packet)), modes.ECB()).decryptor()
    plain = dec.update(body) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return packet[:12] + plain[:-pad]


def decode(channel, body):
    """version, sequence, command and the bytes after the header of a request packet."""
    if channel == "emb":
        version, sequence, length, command = struct.unpack_from("<IIII", body, 0)
        if length != len(body) - 12:
            raise ValueError("body length %d for %d bytes" % (length, len(body)))
        return version, sequence, command, body[16:]
    packet = decipher(body)
    version, sequence = struct.unpack_from("<II", packet, 0)
    command = struct.unpack_from("<H", packet, 18)[0]
    return version, sequence, command, packet[20:]


# ---- Report fields, from the packet tables -------------------------------------------------------
#
# A table is a list of (type, name). Types: "u8", "u32", "u64" (numbers); "text" (a string shown
# as text) and "bin" (a string shown as hex); "addr" (four bytes shown as a dotted address);
# "=u8:V", "=u32:V", "=u64:V", "=str" (fields the tables fix: checked here, not shown); "ev6" and
# "ev11" (event words ev0..ev5, ev6..ev16); "tail" (the statistics tail: dm0..dm16, cm0..cm21,
# ans0..ans14, net_type). Decoded fields go to the log with the prefix "f_"; "f_rest" counts
# the bytes after the last field, "f_error" names a field that could not be read or a fixed
# field that did not hold its value.

def repeat(table, times):
    return [entry for _ in range(times) for entry in table]


USAGE_LEAD = [("text", "version"), ("text", "id_text"), ("bin", "peer_id")]
TORRENT = [("bin", "info_hash"), ("text", "title"), ("u32", "file_count"), ("u64", "total_size"),
           ("u32", "piece_length")]
SUB_FILE = [("u64", "offset"), ("bin", "cid"), ("bin", "gcid"), ("u64", "size"), ("text", "path")]
P2SP_USAGE = [("u32", "create_kind"), ("text", "origin"), ("text", "referer"), ("bin", "cid"), ("bin", "gcid"),
              ("u64", "file_size"), ("u32", "block_size"), ("text", "name")]
BYTES3 = [("u64", "bytes_server"), ("u64", "bytes_peer"), ("u64", "bytes_direct")]
ENDING = [("u32", "end_class"), ("u32", "failure"), ("u32", "progress")]

FIELDS = {
    3009: [("bin", "peer_id"), ("bin", "cid"), ("text", "origin"), ("text", "referer"), ("u32", "url_kind"),
           ("u64", "file_size")] + BYTES3 + [
           ("u32", "word5"), ("u32", "duration"), ("text", "suffix"), ("u8", "word1"), ("u8", "word2"),
           ("u8", "word8")] + repeat([("=u8:0", ""), ("=u8:0", ""), ("=u64:0", ""), ("=u64:0", "")], 5) + [
           ("u32", "word7"), ("u32", "report_flag"), ("text", "version"), ("text", "id_text"), ("=u64:0", ""),
           ("=u64:0", ""), ("=str", ""), ("u32", "query_word"), ("addr", "local_ip"), ("=u32:0", ""),
           ("u32", "word6"), ("bin", "gcid"), ("u8", "word4"), ("=str", ""), ("u32", "query_flags"),
           ("=u32:0", ""), ("=str", ""), ("text", "name")] + repeat([("=u64:0", "")], 4) + [("=str", "")],
    3011: [("bin", "peer_id"), ("text", "origin"), ("u32", "failure"), ("text", "referer"), ("bin", "cid"),
           ("u64", "file_size"), ("u32", "word7"), ("u32", "report_flag"), ("text", "version"), ("text", "id_text"),
           ("=str", ""), ("u32", "query_word"), ("addr", "local_ip"), ("=u32:0", ""), ("u32", "word6"),
           ("u32", "word1"), ("u32", "word3"), ("u8", "word4"), ("=str", ""), ("=u32:0", ""), ("u32", "progress")],
    2005: [("bin", "peer_id"), ("text", "origin"), ("text", "referer"), ("=str", ""), ("u64", "file_size"),
           ("bin", "cid"), ("bin", "gcid"), ("u32", "b"), ("u32", "block_size"), ("bin", "hashes"),
           ("text", "suffix"), ("u32", "query_word"), ("u8", "has_user"), ("addr", "local_ip"), ("u32", "word6"),
           ("u32", "query_word2"), ("text", "id_text"), ("u32", "report_flag"), ("=u8:0", "")],
    4003: [("bin", "peer_id"), ("bin", "info_hash"), ("u32", "index"), ("=u32:1", ""), ("u64", "size"),
           ("bin", "cid"), ("bin", "gcid"), ("=u32:1", ""), ("u32", "block_size"), ("bin", "hashes"),
           ("u64", "total_size"), ("u64", "offset"), ("u32", "piece_length"), ("text", "id_text"),
           ("u32", "report_flag")],
    4007: [("bin", "peer_id"), ("bin", "info_hash"), ("u32", "index"), ("text", "title"), ("u64", "size"),
           ("bin", "cid"), ("bin", "gcid"), ("text", "path"), ("u64", "size2"), ("=u64:0", ""), ("=u64:0", ""),
           ("u32", "used_time"), ("u32", "speed"), ("u32", "report_flag"), ("text", "version"), ("text", "id_text"),
           ("u64", "total_size"), ("u64", "offset"), ("u32", "piece_length"), ("=u64:0", ""), ("=u64:0", "")],
    4011: [("bin", "peer_id"), ("bin", "info_hash"), ("text", "title"), ("u32", "file_count"),
           ("u64", "total_size"), ("u32", "piece_length"), ("u32", "duration"), ("u32", "speed"), ("=str", ""),
           ("=str", ""), ("=str", ""), ("u32", "report_flag"), ("text", "version"), ("text", "id_text"),
           ("=u32:0", ""), ("u32", "word7")],
    5003: [("bin", "peer_id"), ("bin", "ed2k_hash"), ("u64", "file_size"), ("=u32:1", ""), ("text", "name"),
           ("bin", "hub_hash"), ("bin", "part_hashes"), ("bin", "cid"), ("bin", "gcid"), ("=u32:81", ""),
           ("u32", "block_size"), ("bin", "hashes"), ("=str", ""), ("text", "id_text"), ("u32", "report_flag")],
    5005: [("bin", "peer_id"), ("bin", "ed2k_hash"), ("u64", "file_size"), ("text", "name"), ("bin", "hub_hash"),
           ("bin", "part_hashes"), ("bin", "cid"), ("bin", "gcid"), ("u64", "bytes_emule"), ("u64", "bytes_server"),
           ("u64", "bytes_peer"), ("u32", "duration"), ("u32", "speed"), ("u32", "report_flag"), ("text", "version"),
           ("text", "id_text"), ("=str", ""), ("=str", ""), ("=u32:0", ""), ("=u64:0", ""), ("=u32:0", ""),
           ("=u64:0", ""), ("u8", "hub_knew"), ("=u32:0", "")],
    2101: USAGE_LEAD + P2SP_USAGE + [("u32", "duration"), ("u32", "speed"), ("=u32:0", "")],
    2103: USAGE_LEAD + TORRENT + [("u32", "duration"), ("u32", "speed")],
    2105: USAGE_LEAD + TORRENT + SUB_FILE + [("u32", "used_time"), ("u32", "speed"), ("=u32:0", "")],
    2107: USAGE_LEAD + P2SP_USAGE + [("u32", "failure"), ("u32", "progress"), ("text", "address"),
                                     ("u32", "duration"), ("u32", "speed"), ("=u32:0", "")],
    2109: USAGE_LEAD + TORRENT + SUB_FILE + [("u32", "failure"), ("u32", "progress"), ("text", "address"),
                                             ("u32", "used_time"), ("u32", "speed"), ("=u32:0", "")],
    5101: USAGE_LEAD + P2SP_USAGE + [("u32", "duration"), ("u32", "speed"), ("u32", "flags"), ("ev6", "")] +
          BYTES3 + ENDING + [("ev11", ""), ("tail", "")],
    5103: USAGE_LEAD + TORRENT + [("u32", "duration"), ("u32", "speed"), ("u32", "flags"), ("u64", "bytes_server"),
                                  ("u64", "bytes_peer"), ("u64", "bytes_cdn")] + ENDING + [("u32", "net_type")],
    5105: USAGE_LEAD + TORRENT + SUB_FILE + [("u32", "used_time"), ("u32", "speed"), ("u32", "flag"), ("ev6", ""),
                                             ("u64", "bytes_server"), ("u64", "bytes_peer"), ("u64", "bytes_cdn")] +
          ENDING + [("ev11", ""), ("tail", "")],
    5107: USAGE_LEAD + [("bin", "ed2k_hash"), ("bin", "part_hashes"), ("bin", "hub_hash"), ("bin", "cid"),
                        ("bin", "gcid"), ("u64", "file_size"), ("text", "name"), ("u32", "duration"),
                        ("u32", "speed"), ("=u32:0", ""), ("ev6", ""), ("u64", "bytes_server"),
                        ("u64", "bytes_peer"), ("u64", "bytes_emule"), ("u64", "bytes_cdn")] + ENDING +
          [("ev11", ""), ("tail", "")],
    # The download manager's usage record and online report.
    9101: [("text", "version"), ("bin", "peer_id"), ("u32", "time"), ("u32", "event"), ("u32", "kind"),
           ("bin", "extra")],
    9103: [("text", "version"), ("bin", "peer_id"), ("u32", "time"), ("addr", "local_ip"), ("u32", "net_type"),
           ("=u64:0", ""), ("=u64:0", "")],
}

WIDTHS = {"u8": "<B", "u32": "<I", "u64": "<Q"}


def expand(table):
    for kind, name in table:
        if kind == "ev6":
            yield from (("u32", "ev%d" % i) for i in range(6))
        elif kind == "ev11":
            yield from (("u32", "ev%d" % i) for i in range(6, 17))
        elif kind == "tail":
            yield from (("u64", "dm%d" % i) for i in range(17))
            yield from (("u32", "cm%d" % i) for i in range(22))
            yield from (("u32", "ans%d" % i) for i in range(15))
            yield ("u32", "net_type")
        else:
            yield kind, name


def decode_fields(command, fields):
    """The named fields of a report's bytes after its header, by the command's table."""
    out = {}
    table = FIELDS.get(command)
    if table is None:
        return out
    at = 0
    try:
        for kind, name in expand(table):
            fixed = kind.startswith("=")
            base = kind[1:].split(":")[0] if fixed else kind
            if base in WIDTHS:
                value = struct.unpack_from(WIDTHS[base], fields, at)[0]
                at += struct.calcsize(WIDTHS[base])
            elif base == "addr":
                if at + 4 > len(fields):
                    raise ValueError("short")
                value = ".".join(str(b) for b in fields[at:at + 4])
                at += 4
            else:
                length = struct.unpack_from("<I", fields, at)[0]
                if at + 4 + length > len(fields):
                    raise ValueError("string past the end")
                value = fields[at + 4:at + 4 + length]
                at += 4 + length
                if base == "bin":
                    value = value.hex()
            if fixed:
                want = b"" if base == "str" else int(kind.split(":")[1])
                if value != want:
                    out.setdefault("f_error", "fixed field %s at %d" % (kind, at))
            else:
                out["f_" + name] = value
    except (struct.error, ValueError) as error:
        out["f_error"] = "%s after %d bytes" % (error, at)
        return out
    out["f_rest"] = len(fields) - at
    return out


def acknowledgement(channel, sequence, command, reply):
    ack = reply.get("command", command + 1)
    if "interval" in reply:
        words = struct.pack("<IIIIII", 1, sequence, 12, ack, 0, reply["interval"])
        return words if channel == "emb" else encipher(words)
    if channel == "emb":
        return struct.pack("<IIIII", 1, sequence, 8, ack, 0)
    plain = struct.pack("<IIIIHHB", 54, sequence, 9, 0, 0, ack, 0)
    return encipher(plain, 0 if reply.get("fault") == "bad_padding" else None)


def response(packet, total=None):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
    if total is not None:
        # Pad the packet (its body-length field follows) so that everything is total bytes.
        size = next(n for n in range(len(packet), total + 1)
                    if len(head) + len(b"Content-Length: %d\r\n\r\n" % n) + n == total)
        packet = packet + b"\0" * (size - len(packet))
        packet = packet[:8] + struct.pack("<I", len(packet) - 12) + packet[12:]
    return head + b"Content-Length: %d\r\n\r\n" % len(packet) + packet


def record(fields):
    line = "R " + " ".join("%s=%s" % (k, pct(v)) for k, v in fields.items())
    with hubs.LOCK:
        hubs.LOG.append(line)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        channel = self.server.channel
        conn = self.request
        conn.settimeout(30)
        try:
            head, body = read_request(conn)
        except (OSError, ValueError):
            return
        if head is None:
            return
        lines = head.split("\r\n")
        host_line = any(l.lower().startswith(("host:", "x-online-host:")) for l in lines[1:])
        try:
            version, sequence, command, rest = decode(channel, body)
        except (ValueError, struct.error) as error:
            record({"hub": channel, "error": str(error), "length": len(body)})
            return
        fields = {"hub": channel, "seq": sequence, "command": command, "version": version,
                  "length": len(body), "host_line": int(host_line), "request_line": lines[0],
                  "body": rest.hex()}
        fields.update(decode_fields(command, rest))
        record(fields)
        reply = hubs.next_reply(channel)
        fault = reply.get("fault")
        if fault == "drop":
            return
        if fault == "silent":
            hubs.RELEASE[channel].wait(30)
            return
        packet = acknowledgement(channel, sequence, command, reply)
        try:
            conn.sendall(response(packet, reply.get("total")))
        except OSError:
            pass


def main():
    servers = {}
    for channel in CHANNELS:
        server = hubs.Server(("127.0.0.1", 0), Handler)
        server.channel = channel
        servers[channel] = server
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS " + " ".join("%s=%d" % (c, servers[c].server_address[1]) for c in CHANNELS))
    sys.stdout.flush()
    hubs.control()


if __name__ == "__main__":
    main()
