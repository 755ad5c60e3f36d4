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
with values percent-encoded ("body" is the packet after its header, deciphered).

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
        record({"hub": channel, "seq": sequence, "command": command, "version": version,
                "length": len(body), "host_line": int(host_line), "request_line": lines[0],
                "body": rest.hex()})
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
