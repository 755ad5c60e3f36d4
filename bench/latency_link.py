#!/usr/bin/env python3
"""A link with latency and a shared bandwidth, played on loopback: a relay between the clients and
a server. This machine's kernel has no netem, so the relay plays the link itself.

    bench/latency_link.py --listen PORT --to PORT [--delay-ms 20] [--rate BYTES_PER_S]
                          [--window BYTES] [--stats FILE]

Every connection accepted on 127.0.0.1:PORT is relayed to 127.0.0.1:TO. What it models, in each
direction of every connection:
- one shared bottleneck per direction: every chunk is serialised through it at the rate (one
  virtual queue for all connections, first come first served), and its queue holds at most a
  round trip's worth of time (a reader waits rather than queue more, as a sender's window would
  stop growing once the queue drops packets);
- the propagation delay: a chunk reaches the other side delay-ms after it left the bottleneck,
  and its acknowledgement comes back delay-ms after it was delivered;
- the sender's window: at most `window` bytes of a direction are unacknowledged; it starts at ten
  segments and grows by every acknowledged byte (slow start), up to the window;
- the connection handshake: a new connection's first bytes leave one round trip after the accept
  (the SYN and its answer), so a request reaches the server a round trip and a half after the
  client connected;
- a peer that stops reading stops the flow: a chunk is acknowledged only once the receiving side
  took it (the relay's write drained).
A connection closed or reset on one side is closed on the other once what was already delivered
has gone; what was still on the link is lost, as on a real link.

The statistics file (rewritten whenever a connection ends) holds one line: connections accepted,
bytes delivered to the clients, bytes delivered to the server. Runs until killed.
"""
import argparse
import asyncio
import os
import sys

SEGMENT = 1448
INITIAL_WINDOW = 10 * SEGMENT
CHUNK = 64 * 1024


class Bottleneck:
    """One direction's shared bottleneck: a virtual first-come-first-served queue at the rate."""

    def __init__(self, rate, queue_s):
        self.rate = rate
        self.queue_s = queue_s
        self.free_at = 0.0  # when the queue will have sent everything reserved so far

    def wait_s(self, now):
        """How long a sender waits before it may queue more (the queue is full)."""
        return self.free_at - now - self.queue_s

    def reserve(self, n, earliest):
        """The time the last byte of n bytes leaves the bottleneck, queued after the others."""
        start = max(self.free_at, earliest)
        self.free_at = start + n / self.rate
        return self.free_at


class Stats:
    def __init__(self, path):
        self.path = path
        self.connections = 0
        self.down = 0
        self.up = 0

    def write(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.connections} {self.down} {self.up}\n")
        os.replace(tmp, self.path)


class Direction:
    """One direction of one connection: read from the sending side as the window and the
    bottleneck allow, deliver each chunk after the delay, acknowledge it a delay later."""

    def __init__(self, loop, reader, writer, bottleneck, delay, window, earliest, count):
        self.loop = loop
        self.reader = reader
        self.writer = writer
        self.bottleneck = bottleneck
        self.delay = delay
        self.window_max = window
        self.window = min(INITIAL_WINDOW, window)
        self.in_flight = 0
        self.earliest = earliest
        self.count = count  # adds delivered bytes to the statistics
        self.acked = asyncio.Event()
        self.chunks = asyncio.Queue()

    def ack(self, n):
        self.in_flight -= n
        self.window = min(self.window + n, self.window_max)
        self.acked.set()

    async def pump(self):
        try:
            while True:
                while self.in_flight >= self.window:
                    self.acked.clear()
                    await self.acked.wait()
                wait = self.bottleneck.wait_s(self.loop.time())
                if wait > 0:
                    await asyncio.sleep(wait)
                data = await self.reader.read(min(CHUNK, self.window - self.in_flight))
                if not data:
                    break
                self.in_flight += len(data)
                now = self.loop.time()
                left = self.bottleneck.reserve(len(data), max(now, self.earliest))
                self.chunks.put_nowait((left + self.delay, data))
        except (ConnectionError, OSError):
            pass
        self.chunks.put_nowait((None, None))

    async def deliver(self):
        try:
            while True:
                at, data = await self.chunks.get()
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return True
                wait = at - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.writer.write(data)
                await self.writer.drain()
                self.count(len(data))
                self.loop.call_later(self.delay, self.ack, len(data))
        except (ConnectionError, OSError):
            return False


async def relay(client_reader, client_writer, args, links, stats):
    loop = asyncio.get_running_loop()
    stats.connections += 1
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.to)
    except OSError:
        client_writer.close()
        return
    delay = args.delay_ms / 1000.0

    def count_down(n):
        stats.down += n

    def count_up(n):
        stats.up += n

    up = Direction(loop, client_reader, server_writer, links[0], delay, args.window,
                   accepted + 2 * delay, count_up)
    down = Direction(loop, server_reader, client_writer, links[1], delay, args.window, 0.0, count_down)
    tasks = [asyncio.ensure_future(t) for t in (up.pump(), up.deliver(), down.pump(), down.deliver())]
    try:
        # The connection ends when both directions have delivered their end, or when either side
        # fails (a reset): then both sockets close and what was on the link is lost.
        pending = set(tasks)
        while pending:
            done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_COMPLETED)
            if any(t.result() is False for t in done if t in (tasks[1], tasks[3])):
                break
    finally:
        for t in tasks:
            t.cancel()
        for w in (client_writer, server_writer):
            transport = w.transport
            if transport is not None:
                transport.abort()
        stats.write()


async def main_async(args):
    queue_s = 2 * args.delay_ms / 1000.0
    links = (Bottleneck(args.rate, queue_s), Bottleneck(args.rate, queue_s))
    stats = Stats(args.stats)
    stats.write()
    server = await asyncio.start_server(lambda r, w: relay(r, w, args, links, stats), "127.0.0.1", args.listen,
                                        limit=CHUNK)
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--delay-ms", type=float, default=20.0, help="one way")
    ap.add_argument("--rate", type=float, default=100e6 / 8, help="bytes per second, shared, each direction")
    ap.add_argument("--window", type=int, default=4 << 20, help="largest unacknowledged bytes per direction")
    ap.add_argument("--stats", default="")
    args = ap.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
