"""The control loop the tests' scripted fakes share (the member, offline, hub, gateway, statistics,
NAT, peer and FTP fakes): a test steers a fake through its stdin and reads the answers on its
stdout.

Each line on stdin is one JSON object {"cmd": C, ...}. "quit" (or the end of stdin) ends the loop
without an answer. "log" is answered with the fake's log, one line each, then "END". Any other
command runs the fake's handler for it, if it has one, with the whole object, and is answered
"OK". Every answer is flushed at once: the test waits for it.

A fake whose handlers share state with its server threads passes its lock: the handler, or the
collection of the log, then runs under it. A fake whose handlers take the lock themselves (some
do network calls that must not hold it) passes none.
"""

import contextlib
import json
import sys


def serve(handlers, log_lines, lock=None):
    """Runs the loop: handlers maps a command to a function of the order; log_lines() gives the
    log's lines."""
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        order = json.loads(line)
        cmd = order["cmd"]
        if cmd == "quit":
            break
        with lock if lock is not None else contextlib.nullcontext():
            if cmd == "log":
                answer = list(log_lines()) + ["END"]
            else:
                handler = handlers.get(cmd)
                if handler is not None:
                    handler(order)
                answer = ["OK"]
        for text in answer:
            print(text)
        sys.stdout.flush()

