#!/usr/bin/python3
"""A fake WAP gateway relay for the HTTP tunnel's tests, on 127.0.0.1 only.

Each connection from the engine carries HTTP requests one after the other. The first names the
peer in its X-Online-Host line ("address:port", which must be in 127.0.0.0/8); the relay opens
a TCP connection to it. The body of every POST goes to the peer at once and the POST is answered
with an empty body; a GET is answered, in its turn, with every byte the peer has sent since the
last answer (waiting for some, at most 20 s; an empty body then). When the peer closes and its
bytes are all answered, the engine's connection closes.

Start-up: prints one line "PORTS gateway=P".

Control (one JSON object per line on stdin): {"cmd": "log"} prints one line per request, then
"END"; {"cmd": "quit"}. A log line is
  "G hub=gateway method=M target=T online_host=H connection_close=0|1 length=N"
"""

import socket
import socketserver
import sys
import threading

# The hubs' fake lends its control loop, its log and its percent-encoding.
import fake_hubs as hubs
from fake_hubs import pct

ANSWER_WAIT = 20


def record(fields):
    line = "G hub=gateway " + " ".join("%s=%s" % (k, pct(v)) for k, v in fields.items())
    with hubs.LOCK:
        hubs.LOG.append(line)


class Stream:
    """The engine's side of a connection: requests read one by one."""

    def __init__(self, conn):
        self.conn = conn
        self.data = b""

    def request(self):
        while b"\r\n\r\n" not in self.data:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(self.data) < length:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.data += chunk
        body, self.data = self.data[:length], self.data[length:]
        method, target = lines[0].split(" ")[:2]
        return method, target, fields, body


class Peer:
    """The relay's connection to the peer and the bytes it sent that no answer carried yet."""

    def __init__(self, address, port):
        self.sock = socket.create_connection((address, port), timeout=10)
        self.sock.settimeout(None)
        self.cond = threading.Condition()
        self.pending = b""
        self.closed = False
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                else:
                    self.pending += chunk
                self.cond.notify_all()
            if not chunk:
                return

    def take(self):
        with self.cond:
            self.cond.wait_for(lambda: self.pending or self.closed, ANSWER_WAIT)
            out, self.pending = self.pending, b""
            return out, self.closed


def answer(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        stream = Stream(self.request)
        peer = None
        answers = []  # the methods of requests not yet answered, in order
        cond = threading.Condition()
        done = threading.Event()

        def writer():
            while not done.is_set():
                with cond:
                    cond.wait_for(lambda: answers or done.is_set(), 1)
                    if not answers:
                        continue
                    method = answers.pop(0)
                try:
                    if method == "POST":
                        answer(self.request, b"")
                        continue
                    body, closed = peer.take()
                    if not body and closed:
                        self.request.shutdown(socket.SHUT_RDWR)
                        done.set()
                        return
                    answer(self.request, body)
                except OSError:
                    done.set()
                    return

        threading.Thread(target=writer, daemon=True).start()
        try:
            while not done.is_set():
                request = stream.request()
                if request is None:
                    break
                method, target, fields, body = request
                online = fields.get("x-online-host", "")
                record({"method": method, "target": target, "online_host": online,
                        "connection_close": int(fields.get("connection", "").lower() == "close"),
                        "length": len(body)})
                if peer is None:
                    address, _, port = online.rpartition(":")
                    if not address.startswith("127."):
                        break  # nothing leaves loopback
                    peer = Peer(address, int(port))
                if method == "POST":
                    peer.sock.sendall(body)
                with cond:
                    answers.append(method)
                    cond.notify_all()
        except OSError:
            pass
        done.set()
        if peer is not None:
            peer.sock.close()


def main():
    server = hubs.Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS gateway=%d" % server.server_address[1])
    sys.stdout.flush()
    hubs.control()


if __name__ == "__main__":
    main()
