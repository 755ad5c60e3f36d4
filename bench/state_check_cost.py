#!/usr/bin/env python3
"""What the state file's check (its CRC-32) costs a download: the engine downloads a file from
nginx on loopback (engine_fetch) while inotify counts the rewrites of its state file (each one is
a rename onto NAME.kx.cfg) and notes the largest image; bench/hash_bench measures the CRC-32 of
an image of that size; their product, with the one check of a resume's read, against the
download's wall time.

    bench/state_check_cost.py [--runs N] [--mib N] [--pipes LIST] [--fetch PATH] [--hash-bench PATH]
                              [--client-cores LIST] [--server-core N] [--markdown PATH]

--pipes: a comma-separated list of engine_fetch --pipes values, 0 for the engine's default.
--markdown PATH writes the table between the lines "<!-- state check -->" and
"<!-- end of state check -->" of PATH (docs/performance.md keeps it that way).
"""
import argparse
import ctypes
import datetime
import json
import os
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import compare_download as cd  # noqa: E402  (its nginx, files and machine description)

IN_MOVED_TO = 0x00000080
EVENT_HEAD = struct.Struct("iIII")  # wd, mask, cookie, len; then len bytes of name


class RewriteCounter:
    """Counts the renames onto name in folder (inotify) while a download runs, and keeps the
    largest size the file had right after one."""

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name.encode()
        self.rewrites = 0
        self.largest = 0
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO) < 0:
            sys.exit(f"inotify: {os.strerror(ctypes.get_errno())}")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        while True:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                if self.stop.is_set():
                    break
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            at = 0
            while at + EVENT_HEAD.size <= len(data):
                _, mask, _, length = EVENT_HEAD.unpack_from(data, at)
                name = data[at + EVENT_HEAD.size:at + EVENT_HEAD.size + length].rstrip(b"\0")
                at += EVENT_HEAD.size + length
                if mask & IN_MOVED_TO and name == self.name:
                    self.rewrites += 1
                    try:
                        self.largest = max(self.largest, os.path.getsize(os.path.join(self.folder, self.name.decode())))
                    except OSError:
                        pass  # already replaced again, or deleted at the end

    def close(self):
        self.stop.set()
        self.thread.join()
        os.close(self.fd)


def crc_costs(hash_bench):
    """The CPU time of one CRC-32 over an image, by image size (ns), from bench/hash_bench."""
    out = subprocess.run([hash_bench, "--benchmark_filter=crc32_image", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    costs = {}
    for b in json.loads(out)["benchmarks"]:
        costs[int(b["name"].split("/")[1])] = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return costs


def cost_of(costs, size):
    """ns for an image of size bytes: the smallest measured size that holds it, or the largest
    measured one scaled up."""
    for measured in sorted(costs):
        if size <= measured:
            return costs[measured]
    largest = max(costs)
    return costs[largest] * size / largest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--pipes", default="0,4")
    ap.add_argument("--fetch", default=os.path.join(ROOT, "build", "normal", "tests", "engine_fetch"))
    ap.add_argument("--hash-bench", default=os.path.join(ROOT, "build", "normal", "bench", "hash_bench"))
    ap.add_argument("--client-cores", default="2,3")
    ap.add_argument("--server-core", type=int, default=0)
    ap.add_argument("--markdown", default="")
    args = ap.parse_args()
    for tool in ("taskset", "cmp", "/usr/sbin/nginx", args.fetch, args.hash_bench):
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool} (scripts/setup installs the packages; build the engine and benches first)")

    costs = crc_costs(args.hash_bench)
    size = args.mib * cd.MIB
    logs = tempfile.mkdtemp(prefix="kv-state-check-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    top = tempfile.mkdtemp(prefix="kv-state-check-")
    nginx = None
    rows = []
    loads = [cd.load_average()]
    try:
        www = os.path.join(logs, "www")
        os.makedirs(www)
        served = os.path.join(www, "big.bin")
        cd.write_random(served, size)
        nginx, port, _ = cd.start_nginx(www, logs, 16 * cd.MIB, args.server_core)
        url = f"http://127.0.0.1:{port}/big.bin"
        print(f"{cd.machine()}; load average {loads[0]}")
        print(f"CRC-32 per image: " + ", ".join(f"{n} B {costs[n]:.0f} ns" for n in sorted(costs)))
        print(f"{'engine':<18}{'wall s':>9}{'rewrites':>10}{'image B':>9}{'check us':>10}{'share %':>10}")
        for pipes in [int(p) for p in args.pipes.split(",") if p.strip()]:
            name = "engine" + (f" --pipes {pipes}" if pipes else "")
            walls, rewrites, images = [], [], []
            for _ in range(args.runs):
                dest = tempfile.mkdtemp(dir=top)
                counter = RewriteCounter(dest, "big.bin.kx.cfg")
                argv = ["taskset", "-c", args.client_cores, args.fetch, "--quiet"]
                argv += (["--pipes", str(pipes)] if pipes else []) + [url, dest]
                started = time.perf_counter()
                done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                wall = time.perf_counter() - started
                counter.close()
                if done.returncode != 0 or not cd.same_file(served, os.path.join(dest, "big.bin")):
                    sys.exit(f"{name}: the download failed: {done.stderr.decode(errors='replace').strip()}")
                shutil.rmtree(dest)
                walls.append(wall)
                rewrites.append(counter.rewrites)
                images.append(counter.largest)
            wall = statistics.median(walls)
            count = max(rewrites)
            image = max(images)
            # Every rewrite computes the check once; a resume's read checks the file once more.
            check_s = (count + 1) * cost_of(costs, image) / 1e9
            share = 100 * check_s / wall
            print(f"{name:<18}{wall:>9.3f}{count:>10}{image:>9}{check_s * 1e6:>10.1f}{share:>10.4f}")
            rows.append((name, wall, count, image, check_s, share))
    finally:
        if nginx is not None:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(logs, ignore_errors=True)
        shutil.rmtree(top, ignore_errors=True)
    loads.append(cd.load_average())
    if args.markdown:
        write_markdown(args, rows, costs, loads)


def write_markdown(args, rows, costs, loads):
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [f"Measured {when} on {cd.machine()}; load average {loads[0]} at the start, {loads[1]} at the end; "
             f"{args.mib} MiB from nginx on loopback, {args.runs} runs each (wall: median; rewrites and image: the "
             f"most of a run). CRC-32 of one image: "
             + ", ".join(f"{n} bytes {costs[n]:.0f} ns" for n in sorted(costs)) + ".", "",
             "| engine | wall s | state file rewrites | largest image, bytes | check time, µs | share of the wall time |",
             "|---|---|---|---|---|---|"]
    for name, wall, count, image, check_s, share in rows:
        lines.append(f"| {name} | {wall:.3f} | {count} | {image} | {check_s * 1e6:.1f} | {share:.4f} % |")
    text = "\n".join(lines) + "\n"
    with open(args.markdown) as f:
        doc = f.read()
    start, end = "<!-- state check -->\n", "<!-- end of state check -->"
    if start not in doc or end not in doc:
        sys.exit(f"{args.markdown} has no {start.strip()} ... {end} lines")
    head, rest = doc.split(start, 1)
    doc = head + start + text + end + rest.split(end, 1)[1]
    with open(args.markdown, "w") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
