#!/usr/bin/env python3
"""Starts the program under an X server of its own (Xvfb) with a fresh program folder and prints
what it costs: the time from exec to its first frame, then at rest and with downloads running
from a loopback nginx (limit_rate keeps them running through the measuring window) the CPU (% of
one core, from the threads' /proc/PID/task/*/schedstat), the wake-ups a second over all threads (voluntary and
involuntary context switches of /proc/PID/task/*/status), the resident memory (VmRSS) and each
thread's share, the UI thread (the main thread) among them.

    bench/rest_cost.py [--program PATH] [--seconds S] [--downloads N] [--rate RATE]
                       [--screen WxH] [--runs N] [--grab]

The first frame is the time of the program's trace line "first frame presented" (module ui, on
the tick clock, which is CLOCK_MONOTONIC like the bench's own start time); the steps of the start
traced before it and up to the interface ("start: ..." of module app, the face probe of module
font, "interface built") are printed on one line with their times from the exec. The bench waits
for that line by reading the trace file, touching neither the X server nor the program. For a
program without that line, --grab: the first grab of the screen that is not all black (the X
server's root is black, -br), a grab with ImageMagick's import after another from the start, so
that figure is the time to the frame plus up to one grab (a grab takes 50 ms and more on a busy
machine); the grabs slow the start they measure (each is a client of the X server and a process
on the machine: at a load of 30 the window's making took 400-700 ms beside them, 80-200 ms
without). The downloads are N
links handed to the running program by a second start (as a browser would), the new-task dialog
confirmed with its left soft key (F1); the nginx serves each file at RATE a connection. Everything
the bench starts is stopped on every exit path (the program with SIGTERM, then SIGKILL).
"""
import argparse
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(what, seconds, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(step)
    return None


class Started:
    """The processes the bench started, stopped in reverse order on every exit path."""

    def __init__(self):
        self.procs = []

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.procs = []


def start_xvfb(work, started, screen):
    r, w = os.pipe()
    proc = started.add(subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-br", "-screen", "0", f"{screen}x24"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "xvfb.log"), "w")))
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            sys.exit("no X server")
        number += chunk
    os.close(r)
    display = ":" + number.decode().strip()
    # The number is written once the server listens, yet with many servers starting together a
    # program started at once was seen to find no display: a client must have connected first.
    if not poll(lambda: subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0, 30):
        sys.exit(f"the X server on {display} takes no client")
    return display


def start_nginx(work, started, rate):
    logs = os.path.join(work, "nginx")
    www = os.path.join(logs, "www")
    os.makedirs(os.path.join(logs, "tmp"), exist_ok=True)
    os.makedirs(www, exist_ok=True)
    port = free_port()
    user = f"user {pwd.getpwuid(os.getuid()).pw_name};" if os.getuid() == 0 else ""
    with open(os.path.join(logs, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; {user}
pid {logs}/nginx.pid; error_log {logs}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log {logs}/access.log;
  client_body_temp_path {logs}/tmp; proxy_temp_path {logs}/tmp; fastcgi_temp_path {logs}/tmp;
  uwsgi_temp_path {logs}/tmp; scgi_temp_path {logs}/tmp;
  default_type application/octet-stream; sendfile off;
  server {{ listen 127.0.0.1:{port}; root {www}; limit_rate {rate}; }}
}}
""")
    proc = started.add(subprocess.Popen(["nginx", "-p", logs, "-c", os.path.join(logs, "nginx.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def answers():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return proc.poll() is not None
    if not poll(answers, 10) or proc.poll() is not None:
        sys.exit("nginx did not start")
    return port, www, os.path.join(logs, "access.log")


def screen_grab(env, area):
    out = subprocess.run(["import", "-window", "root", "-crop", area + "+0+0", "+repage", "-depth", "8",
                          "rgb:-"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout


def first_frame_ms(env, area, started_at, proc):
    """Milliseconds from the start to the first grab that is not all black."""
    end = started_at + 30
    while time.monotonic() < end and proc.poll() is None:
        taken = time.monotonic()
        pixels = screen_grab(env, area)
        if pixels and any(pixels):
            return (taken - started_at) * 1000
    return None


def threads(pid):
    """Per thread: name, nanoseconds on a CPU, context switches."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            # Nanoseconds on a CPU (schedstat) rather than stat's clock ticks of 10 ms: a
            # thread at rest spends a few ticks in a measuring window.
            with open(f"{base}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"{base}/{tid}/status") as f:
                status = f.read()
        except OSError:
            continue
        switches = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
        out[int(tid)] = (name, ns, switches)
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(pid, seconds):
    """CPU % of a core and wake-ups a second, in all and per thread, over the window."""
    before = threads(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = threads(pid)
    spent = time.monotonic() - t0
    rows = []
    for tid, (name, ns, switches) in sorted(after.items()):
        was = before.get(tid, (name, 0, 0))
        rows.append((tid, name, (ns - was[1]) / 1e9 / spent * 100, (switches - was[2]) / spent))
    cpu = sum(r[2] for r in rows)
    wakes = sum(r[3] for r in rows)
    return cpu, wakes, rows


def print_rows(rows, pid):
    for tid, name, cpu, wakes in rows:
        if cpu >= 0.005 or wakes > 0:
            print(f"    {name:16s}{' (UI)' if tid == pid else '     '} {cpu:6.2f} %  {wakes:7.1f}/s")


def run_once(args, work, started):
    display = start_xvfb(work, started, "640x480")
    home = os.path.join(work, "home")
    user = os.path.join(work, "user")
    runtime = os.path.join(work, "run")
    os.makedirs(os.path.join(user, "Downloads"))
    os.makedirs(runtime, mode=0o700)
    trace = os.path.join(work, "trace")
    env = dict(os.environ, DISPLAY=display, HOME=user, XDG_CONFIG_HOME=os.path.join(user, ".config"),
               XDG_RUNTIME_DIR=runtime, SDL_VIDEODRIVER="x11", TZ="UTC", KV_TRACE="app,ui,font",
               KV_TRACE_FILE=trace)
    env.pop("KORVANE_HOME", None)
    program = [args.program, "--home", home, "--screen", args.screen]
    started_at = time.monotonic()
    proc = started.add(subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(work, "stderr"), "w")))
    def traced(text):
        try:
            with open(trace) as f:
                return text in f.read()
        except OSError:
            return False
    frame = None
    if args.grab:
        frame = first_frame_ms(env, args.screen, started_at, proc)
    elif not poll(lambda: traced("first frame presented") or proc.poll() is not None, 30, 0.01):
        sys.exit("no first frame traced (a program that does not trace it: --grab)")
    if not poll(lambda: traced("interface built"), 30):
        sys.exit("the interface was never built")
    steps = []
    with open(trace) as f:
        for line in f:
            if not any(mark in line for mark in ("first frame presented", " app: start: ",
                                                 "face probe: ", "interface built")):
                continue
            tick = int(round(float(line.split()[0]) * 1000))
            at = (tick - int(started_at * 1000)) % (1 << 32)
            text = line.split(": ", 1)[1].strip()
            text = text[len("start: "):] if text.startswith("start: ") else text.split(":")[0]
            steps.append(f"{text} {at}")
            if "first frame presented" in line:
                frame = at
            if "interface built" in line:
                break
    print("steps (ms from the exec): " + ", ".join(steps))
    # The splash's end and the first refreshes are over before the window opens.
    time.sleep(args.settle)
    rest = measure(proc.pid, args.seconds)
    print(f"first frame {frame:.0f} ms" if frame is not None else "no frame")
    print(f"at rest: CPU {rest[0]:.2f} % of a core, {rest[1]:.1f} wake-ups/s, "
          f"VmRSS {rss_kib(proc.pid) / 1024:.1f} MiB")
    print_rows(rest[2], proc.pid)
    sys.stdout.flush()

    busy = None
    if args.downloads > 0:
        port, www, access = start_nginx(work, started, args.rate)
        links = []
        for i in range(args.downloads):
            with open(os.path.join(www, f"file{i}.bin"), "wb") as f:
                f.write(os.urandom(1 << 20) * args.file_mib)
            links.append(f"http://127.0.0.1:{port}/file{i}.bin")
        keys = "240x33+0+287"
        page_keys = screen_grab(env, keys)
        subprocess.run(program[:3] + links, env=env, check=True, timeout=30)
        if not poll(lambda: traced("handed over: " + links[-1]), 30):
            sys.exit("the links were not handed over")
        # A dialog for each link in turn: its soft keys are not the page's; F1 confirms it.
        for link in links:
            if not poll(lambda: screen_grab(env, keys) != page_keys, 30):
                break
            time.sleep(0.5)
            if args.keep:
                subprocess.run(["import", "-window", "root", "-crop", "240x320+0+0", args.keep], env=env)
            subprocess.run(["xdotool", "key", "F1"], env=env, check=True)
            time.sleep(1)

        def requested():
            try:
                with open(access) as f:
                    text = f.read()
            except OSError:
                return False
            return all(f"/file{i}.bin" in text for i in range(args.downloads))
        if not poll(requested, 60):
            sys.exit("not every file was asked for")
        time.sleep(args.settle)
        busy = measure(proc.pid, args.seconds)
        ui = [r for r in busy[2] if r[0] == proc.pid]
        print(f"with {args.downloads} downloads: CPU {busy[0]:.2f} % of a core, {busy[1]:.1f} wake-ups/s, "
              f"UI thread {ui[0][2] if ui else 0:.2f} %, VmRSS {rss_kib(proc.pid) / 1024:.1f} MiB")
        print_rows(busy[2], proc.pid)
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/normal/app/korvane"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--downloads", type=int, default=5)
    parser.add_argument("--rate", default="64k")
    parser.add_argument("--file-mib", type=int, default=16)
    parser.add_argument("--screen", default="240x320")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keep", help="a picture of the links' dialog (PNG path)")
    parser.add_argument("--grab", action="store_true",
                        help="the first frame by screen grabs, for a program that does not trace it")
    args = parser.parse_args()
    print(f"{args.program}; load average {os.getloadavg()[0]:.2f}")
    frames = []
    for run in range(args.runs):
        work = tempfile.mkdtemp(prefix="rest_cost.")
        started = Started()
        try:
            print(f"run {run + 1}:")
            frame = run_once(args, work, started)
        finally:
            started.stop()
            shutil.rmtree(work, ignore_errors=True)
        if frame is not None:
            frames.append(frame)
    if len(frames) > 1:
        print(f"first frame: median {statistics.median(frames):.0f} ms of {len(frames)} runs")
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
