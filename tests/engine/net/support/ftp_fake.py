#!/usr/bin/python3
"""A scripted FTP server of our own, on 127.0.0.1 only, for the replies real servers do not give
on demand. It serves one file (any path whose last segment is its name) from memory, one control
connection at a time per thread, passive mode only.

Start-up: prints "PORTS ftp=P".
Control (one JSON object per line on stdin), each answered with "OK" (or the log):
  {"cmd": "serve", ...}  how the next connections behave:
      "file"        path of the content served
      "name"        the file name it answers to (default: the file's base name)
      "greeting"    list of greeting lines (default ["220 fake ready"]), sent as they are
      "feat"        FEAT answer lines (default a multi-line 211 listing REST STREAM)
      "rest"        false: REST answered 502
      "size"        false: SIZE answered 502 (MDTM too)
      "open_text"   text of the 150 reply (default names the size as "(N bytes)")
      "stale_226"   true: every PASV answer is preceded by a "226 Transfer complete."
      "folder"      the only folder CWD accepts (default: any)
      "cwd_reply"   the 550 text sent to a CWD of another folder (default "550 No such folder.")
      "drop_after"  close the first data connection after this many bytes, then reply 426
      "hold_after"  every data connection sends this many bytes, then nothing more while it stays
                    open; once the client has closed it, 426
      "hold_first_after"  the same for the first data connection only (a transfer that cannot
                    have ended by itself when the client moves on)
      "password"    the password expected after any user (default: any)
  {"cmd": "log"}   every command received, "C conn=N cmd=VERB arg=ARG" (percent-encoded), then "END"
  {"cmd": "quit"}
"""

import os
import socket
import sys
import threading
import urllib.parse

# The control loop the fakes share (tests/support/fake_control.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import fake_control  # noqa: E402

LOCK = threading.Lock()
LOG = []
CONFIG = {"file": None, "name": None, "greeting": ["220 fake ready"],
          "feat": ["211-Features:", " SIZE", " REST STREAM", "211 End"], "rest": True, "size": True,
          "open_text": None, "stale_226": False, "folder": None, "cwd_reply": "550 No such folder.",
          "drop_after": None, "hold_after": None, "hold_first_after": None, "password": None}
DROPS = {"done": 0, "held": 0}
SERVER = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
SERVER.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
SERVER.bind(("127.0.0.1", 0))
SERVER.listen(16)
CONNECTIONS = [0]


def log(conn, verb, arg):
    with LOCK:
        LOG.append((conn, verb, arg))


class Session:
    def __init__(self, sock, conn):
        self.sock = sock
        self.conn = conn
        self.buffer = b""
        self.listener = None
        self.rest = 0
        with LOCK:
            self.config = dict(CONFIG)
        with open(self.config["file"], "rb") as f:
            self.content = f.read()
        self.name = (self.config["name"] or os.path.basename(self.config["file"])).encode("latin-1")

    def send(self, *lines):
        self.sock.sendall(b"".join(line.encode("latin-1") + b"\r\n" for line in lines))

    def lines(self):
        while True:
            while b"\r\n" not in self.buffer:
                data = self.sock.recv(4096)
                if not data:
                    return
                self.buffer += data
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            yield line

    def data_connection(self):
        if self.listener is None:
            return None
        self.listener.settimeout(10)
        try:
            data, _ = self.listener.accept()
        except OSError:
            return None
        finally:
            self.listener.close()
            self.listener = None
        return data

    def retr(self, arg):
        if arg.rsplit(b"/", 1)[-1] != self.name:
            self.send("550 No such file.")
            return
        data = self.data_connection()
        if data is None:
            self.send("425 No data connection.")
            return
        size = len(self.content)
        self.send(self.config["open_text"] or
                  "150 Opening BINARY mode data connection for %s (%d bytes)." % (self.name.decode("latin-1"), size))
        body = self.content[self.rest:]
        drop = self.config["drop_after"]
        with LOCK:
            dropping = drop is not None and DROPS["done"] == 0
            if dropping:
                DROPS["done"] = 1
        hold = self.config["hold_after"]
        hold_first = self.config["hold_first_after"]
        if hold is None and hold_first is not None:
            with LOCK:
                if DROPS["held"] == 0:
                    DROPS["held"] = 1
                    hold = hold_first
        try:
            if hold is not None:
                data.sendall(body[:hold])
                while data.recv(4096):
                    pass  # silent until the client closes the connection
                data.close()
                self.send("426 Connection closed; transfer aborted.")
                return
            if dropping:
                data.sendall(body[:drop])
                data.close()
                self.send("426 Connection closed; transfer aborted.")
                return
            data.sendall(body)
            data.close()
            self.send("226 Transfer complete.")
        except OSError:
            data.close()
            self.send("426 Connection closed; transfer aborted.")

    def run(self):
        try:
            self.serve()
        except OSError:
            pass  # the client went away
        self.sock.close()

    def serve(self):
        self.send(*self.config["greeting"])
        for line in self.lines():
            verb, _, arg = line.partition(b" ")
            verb = verb.decode("latin-1").upper()
            log(self.conn, verb, arg)
            if verb == "USER":
                self.send("331 Password required.")
            elif verb == "PASS":
                expected = self.config["password"]
                if expected is not None and arg.decode("latin-1") != expected:
                    self.send("530 Login incorrect.")
                else:
                    self.send("230 Logged in.")
            elif verb == "FEAT":
                self.send(*self.config["feat"])
            elif verb == "CWD":
                folder = self.config["folder"]
                if folder is None or arg.decode("latin-1") == folder:
                    self.send("250 Directory changed.")
                else:
                    self.send(self.config["cwd_reply"])
            elif verb == "TYPE":
                self.send("200 Type set to I.")
            elif verb in ("MDTM", "SIZE"):
                if not self.config["size"]:
                    self.send("502 Command not implemented.")
                elif verb == "MDTM":
                    self.send("213 20240101000000")
                else:
                    self.send("213 %d" % len(self.content))
            elif verb == "PASV":
                self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.listener.bind(("127.0.0.1", 0))
                self.listener.listen(1)
                port = self.listener.getsockname()[1]
                lines = ["226 Transfer complete."] if self.config["stale_226"] else []
                # The host named is not this one: the client must use the control connection's peer.
                lines.append("227 Entering Passive Mode (10,0,0,5,%d,%d)." % (port // 256, port % 256))
                self.send(*lines)
            elif verb == "REST":
                if self.config["rest"]:
                    self.rest = int(arg)
                    self.send("350 Restarting at %d." % self.rest)
                else:
                    self.send("502 Command not implemented.")
            elif verb == "RETR":
                self.retr(arg)
                self.rest = 0
            elif verb == "ABOR":
                self.send("225 No transfer to ABOR.")
            elif verb == "QUIT":
                self.send("221 Goodbye.")
                break
            else:
                self.send("502 Command not implemented.")


def serve_connections():
    while True:
        try:
            sock, _ = SERVER.accept()
        except OSError:
            return
        CONNECTIONS[0] += 1
        session = Session(sock, CONNECTIONS[0])
        threading.Thread(target=session.run, daemon=True).start()


def serve_order(command):
    with LOCK:
        CONFIG.update({k: v for k, v in command.items() if k != "cmd"})
        DROPS["done"] = 0
        DROPS["held"] = 0


def log_lines():
    with LOCK:
        return ["C conn=%d cmd=%s arg=%s" % (conn, verb, urllib.parse.quote(arg, safe="")) for conn, verb, arg in LOG]


def main():
    threading.Thread(target=serve_connections, daemon=True).start()
    print("PORTS ftp=%d" % SERVER.getsockname()[1], flush=True)
    fake_control.serve({"serve": serve_order}, log_lines)


if __name__ == "__main__":
    main()
