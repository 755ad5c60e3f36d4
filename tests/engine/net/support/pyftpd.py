#!/usr/bin/python3
"""pyftpdlib (Debian's python3-pyftpdlib) on 127.0.0.1 with an ephemeral port, for the FTP tests.

Usage: pyftpd.py ROOT [--user NAME --password WORD] [--rate BYTES_PER_SECOND]
                 [--total-rate BYTES_PER_SECOND]
Serves ROOT read-only to anonymous users, and to NAME with WORD when given; --rate throttles
every data connection, --total-rate all of them together (however many the client opens).

Start-up: prints "PORTS ftp=P".
Control (one JSON object per line on stdin):
  {"cmd": "log"}   every command received, "C cmd=VERB arg=ARG" (percent-encoded), then "END"
  {"cmd": "clear"} forgets the log, answers "OK"
  {"cmd": "quit"}  (or the end of stdin) stops the server
"""

import json
import logging
import sys
import threading
import time
import urllib.parse

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

LOCK = threading.Lock()
LOG = []


class SharedRateDTPHandler(ThrottledDTPHandler):
    """Data connections that together send no more than write_limit bytes a second: each chunk
    sent moves one shared clock on by its share of a second, and a connection more than a
    quarter of a second ahead of that clock sleeps until the clock catches up (the server's loop
    wakes a sleeper only every 0.2 s; no credit builds up while nothing is sent)."""

    paced_until = 0.0

    def _throttle_bandwidth(self, len_chunk, max_speed):
        cls = SharedRateDTPHandler
        now = time.monotonic()
        cls.paced_until = max(cls.paced_until, now) + len_chunk / max_speed
        ahead = cls.paced_until - now
        if ahead <= 0.25:
            return

        def unsleep():
            self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

        self.del_channel()
        self._cancel_throttler()
        self._throttler = self.ioloop.call_later(ahead, unsleep, _errback=self.handle_error)


class RecordingHandler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with LOCK:
            LOG.append((cmd, arg or ""))
        return super().pre_process_command(line, cmd, arg)


def main():
    args = sys.argv[1:]
    root = args[0]
    options = dict(zip(args[1::2], args[2::2]))
    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    if "--user" in options:
        authorizer.add_user(options["--user"], options["--password"], root, perm="elr")
    handler = RecordingHandler
    handler.authorizer = authorizer
    if "--rate" in options:
        dtp = ThrottledDTPHandler
        dtp.write_limit = int(options["--rate"])
        handler.dtp_handler = dtp
    if "--total-rate" in options:
        dtp = SharedRateDTPHandler
        dtp.write_limit = int(options["--total-rate"])
        handler.dtp_handler = dtp
    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    thread = threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.2}, daemon=True)
    thread.start()
    print("PORTS ftp=%d" % port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line).get("cmd")
        if command == "quit":
            break
        if command == "log":
            with LOCK:
                for verb, arg in LOG:
                    print("C cmd=%s arg=%s" % (verb, urllib.parse.quote(arg, safe="")))
            print("END", flush=True)
        elif command == "clear":
            with LOCK:
                LOG.clear()
            print("OK", flush=True)
        else:
            print("OK", flush=True)
    server.close_all()


if __name__ == "__main__":
    main()
