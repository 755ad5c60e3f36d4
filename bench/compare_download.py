#!/usr/bin/env python3
"""Downloads the same files from one nginx on loopback with this engine (the engine_fetch driver,
through the engine's public calls), curl and aria2c, pinned with taskset, several runs each, and
prints the medians of wall time, CPU time (user + system) and peak RSS, their ratios to curl, and
the bytes nginx sent for one download divided by the file size (what was fetched twice or thrown
away shows there).

    bench/compare_download.py [--runs N] [--fetch PATH] [--big-mib N] [--throttled-mib N]
                              [--rate BYTES_PER_S] [--small-kb N] [--cases big,throttled,small]
                              [--tools NAME,NAME,...] [--client-cores LIST] [--server-core N]

Three files: an unthrottled one (1 GiB by default), a throttled one (256 MiB by default, served
with limit_rate per connection, so that several connections show what they gain) and a small one
(20 KB by default: the fixed cost of a download). nginx runs on one core, the clients on others;
the runs go round the tools in turn, so that a busy moment of the machine hits every tool alike.
Every download is compared with the served file. The load average is printed before and after:
other work on the machine makes the absolute times noisy, the ratios less so.
"""
import argparse
import os
import pwd
import shutil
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


def start_nginx(top, logs, rate, core):
    """nginx serving top/www; its configuration, pid, logs and temporary files go to logs."""
    conf = os.path.join(logs, "nginx.conf")
    www = os.path.join(top, "www")
    port = free_port()
    os.makedirs(os.path.join(logs, "tmp"), exist_ok=True)
    with open(conf, "w") as f:
        # As root, nginx would hand the files to a worker running as nobody.
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        f.write(user + f"""worker_processes 1;
daemon off;
pid {logs}/nginx.pid;
error_log {logs}/error.log warn;
events {{ worker_connections 512; }}
http {{
  log_format sent '$bytes_sent';
  access_log {logs}/sent.log sent;
  sendfile on;
  client_body_temp_path {logs}/tmp;
  proxy_temp_path {logs}/tmp;
  fastcgi_temp_path {logs}/tmp;
  uwsgi_temp_path {logs}/tmp;
  scgi_temp_path {logs}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location /slow/ {{ alias {www}/; limit_rate {rate}; }}
  }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", str(core), "/usr/sbin/nginx", "-p", logs, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("nginx did not start")


def sent_bytes(log):
    """The bytes of every request nginx has logged so far (one number a line)."""
    try:
        with open(log) as f:
            return sum(int(line) for line in f if line.strip().isdigit())
    except FileNotFoundError:
        return 0


def settled_sent_bytes(log):
    """The logged bytes once nginx has logged the requests of a client that just ended: a
    connection the client dropped is logged when nginx notices, a moment later."""
    last = sent_bytes(log)
    for _ in range(20):
        time.sleep(0.05)
        now = sent_bytes(log)
        if now == last:
            return now
        last = now
    return last


def run_measured(argv, top, cores, limit_s=900):
    """Runs argv pinned to the cores under GNU time (killed after limit_s); (ok, wall s, cpu s,
    peak RSS KiB). GNU time's own small process is the one that forks, so the child's peak RSS
    starts from nothing. GNU time gives the wall time in hundredths of a second, too coarse for
    the small file: the wall time is taken here (it includes starting time and taskset, about a
    millisecond, alike for every tool)."""
    report = os.path.join(top, "time.txt")
    cmd = ["/usr/bin/time", "-f", "%U %S %M", "-o", report, "taskset", "-c", cores] + argv
    try:
        started = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=limit_s)
        wall = time.perf_counter() - started
    except subprocess.TimeoutExpired:
        print(f"    timed out: {' '.join(argv)}", file=sys.stderr)
        return False, 0, 0, 0
    if done.returncode != 0:
        print(f"    failed: {' '.join(argv)}: {done.stderr.decode(errors='replace').strip()}", file=sys.stderr)
        return False, 0, 0, 0
    with open(report) as f:
        user, system, rss = f.read().split()[-3:]
    return True, wall, float(user) + float(system), int(rss)


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def aria2(connections, extra):
    def make(url, dest):
        return (["aria2c", "-q", f"-x{connections}", f"-s{connections}"] + extra +
                ["--allow-overwrite=true", "--file-allocation=none", "--auto-file-renaming=false",
                 "-d", os.path.dirname(dest), "-o", os.path.basename(dest), url])
    return make


def engine(fetch, pipes):
    def make(url, dest):
        return [fetch, "--quiet"] + (["--pipes", str(pipes)] if pipes else []) + [url, os.path.dirname(dest)]
    return make


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--fetch", default=os.path.join(ROOT, "build", "normal", "tests", "engine_fetch"))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--throttled-mib", type=int, default=256)
    ap.add_argument("--small-kb", type=int, default=20)
    ap.add_argument("--rate", type=int, default=16 * 1024 * 1024, help="limit_rate per connection")
    ap.add_argument("--cases", default="big,throttled,small")
    ap.add_argument("--tools", default="", help="only these tools (names as printed, comma-separated)")
    ap.add_argument("--client-cores", default="2", help="taskset core list of the clients")
    ap.add_argument("--server-core", type=int, default=0)
    args = ap.parse_args()
    for tool in ("curl", "aria2c", "taskset", "/usr/bin/time", "/usr/sbin/nginx", args.fetch):
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool} (scripts/setup installs the packages; build the engine first)")

    tools = {
        "curl": lambda url, dest: ["curl", "-s", "-f", "-o", dest, url],
        "aria2c -x4": aria2(4, []),
        "aria2c -x16 -k1M": aria2(16, ["-k1M"]),
        "engine": engine(args.fetch, 0),
        "engine --pipes 4": engine(args.fetch, 4),
        "engine --pipes 16": engine(args.fetch, 16),
    }
    if args.tools:
        wanted = [t.strip() for t in args.tools.split(",")]
        tools = {name: make for name, make in tools.items() if name in wanted}
    files = {"big": ("big.bin", args.big_mib << 20, "/"),
             "throttled": ("throttled.bin", args.throttled_mib << 20, "/slow/"),
             "small": ("small.bin", args.small_kb * 1000, "/")}
    cases = [c.strip() for c in args.cases.split(",") if c.strip() in files]

    top = tempfile.mkdtemp(prefix="kv-bench-")
    # nginx writes its log after every request. On the disk the downloads go to, that write waits
    # for the file system's journal whenever a client flushes its file (the engine does, for the
    # crash guarantee; curl and aria2c never do), and nginx's one worker stops serving meanwhile:
    # the server's bookkeeping goes to memory instead (tmpfs), where nothing of the client's waits.
    logs = tempfile.mkdtemp(prefix="kv-bench-nginx-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        www = os.path.join(top, "www")
        os.makedirs(www)
        for case in cases:
            name, size, _ = files[case]
            with open(os.path.join(www, name), "wb") as f:
                left = size
                while left > 0:
                    f.write(os.urandom(min(left, 1 << 20)))
                    left -= 1 << 20
        nginx, port = start_nginx(top, logs, args.rate, args.server_core)
        log = os.path.join(logs, "sent.log")
        print(f"nginx on core {args.server_core}, clients on cores {args.client_cores}; "
              f"load average {load_average()}")
        try:
            out = os.path.join(top, "out")
            for case in cases:
                name, size, path = files[case]
                url = f"http://127.0.0.1:{port}{path}{name}"
                extra = f", {args.rate} B/s per connection" if case == "throttled" else ""
                print(f"\n{name}: {size} bytes{extra}, {args.runs} runs each (medians)")
                print(f"{'tool':<20}{'wall s':>9}{'cpu s':>9}{'rss MiB':>9}{'wall/curl':>11}{'cpu/curl':>10}"
                      f"{'rss/curl':>10}{'sent/size':>11}")
                results = {tool: ([], [], [], []) for tool in tools}
                for _ in range(args.runs):
                    for tool, make in tools.items():
                        shutil.rmtree(out, ignore_errors=True)
                        os.makedirs(out)
                        dest = os.path.join(out, name)
                        before = settled_sent_bytes(log)
                        ok, wall, cpu, rss = run_measured(make(url, dest), top, args.client_cores)
                        sent = settled_sent_bytes(log) - before
                        if not ok or not same_file(dest, os.path.join(www, name)):
                            print(f"    {tool}: download failed or differs", file=sys.stderr)
                            continue
                        walls, cpus, rsss, sents = results[tool]
                        walls.append(wall)
                        cpus.append(cpu)
                        rsss.append(rss / 1024)
                        sents.append(sent / size)
                rows = {tool: tuple(statistics.median(v) for v in r) for tool, r in results.items() if r[0]}
                base = rows.get("curl")
                for tool, (w, c, r, s) in rows.items():
                    ratio = (f"{w / max(base[0], 1e-3):>11.2f}{c / max(base[1], 1e-3):>10.2f}{r / base[2]:>10.2f}"
                             if base else f"{'':>31}")
                    print(f"{tool:<20}{w:>9.3f}{c:>9.2f}{r:>9.1f}{ratio}{s:>11.3f}")
                sys.stdout.flush()
        finally:
            nginx.terminate()
            nginx.wait()
        print(f"\nload average {load_average()}")
    finally:
        shutil.rmtree(top, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)


if __name__ == "__main__":
    main()
