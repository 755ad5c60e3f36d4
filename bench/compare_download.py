#!/usr/bin/env python3
"""Downloads the same files from one nginx on loopback with this engine (the engine_fetch driver,
through the engine's public calls), curl and aria2c -x4, pinned to separate cores, several runs
each, and prints wall time, CPU time (user + system) and peak RSS as medians and as ratios to curl.

    bench/compare_download.py [--runs N] [--fetch PATH] [--big-mib N] [--throttled-mib N]
                              [--rate BYTES_PER_S]

Two files: an unthrottled one (1 GiB by default) and a throttled one (256 MiB by default, served
with limit_rate per connection), so that several connections can show what they gain. nginx runs
on core 0, the clients on core 2. Every download is compared with the served file.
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


def start_nginx(top, rate):
    conf = os.path.join(top, "nginx.conf")
    www = os.path.join(top, "www")
    port = free_port()
    os.makedirs(os.path.join(top, "tmp"), exist_ok=True)
    with open(conf, "w") as f:
        # As root, nginx would hand the files to a worker running as nobody.
        user = f"user {pwd.getpwuid(os.getuid()).pw_name};\n" if os.getuid() == 0 else ""
        f.write(user + f"""worker_processes 1;
daemon off;
pid {top}/nginx.pid;
error_log {top}/error.log warn;
events {{ worker_connections 512; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {top}/tmp;
  proxy_temp_path {top}/tmp;
  fastcgi_temp_path {top}/tmp;
  uwsgi_temp_path {top}/tmp;
  scgi_temp_path {top}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location /slow/ {{ alias {www}/; limit_rate {rate}; }}
  }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", "0", "/usr/sbin/nginx", "-p", top, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("nginx did not start")


def run_measured(argv, top, limit_s=900):
    """Runs argv pinned to core 2 under GNU time (killed after limit_s); (ok, wall s, cpu s,
    peak RSS KiB). GNU time's own small process is the one that forks, so the child's peak RSS
    starts from nothing."""
    report = os.path.join(top, "time.txt")
    cmd = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", report, "taskset", "-c", "2"] + argv
    try:
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=limit_s)
    except subprocess.TimeoutExpired:
        print(f"    timed out: {' '.join(argv)}", file=sys.stderr)
        return False, 0, 0, 0
    if done.returncode != 0:
        print(f"    failed: {' '.join(argv)}: {done.stderr.decode(errors='replace').strip()}", file=sys.stderr)
        return False, 0, 0, 0
    with open(report) as f:
        wall, user, system, rss = f.read().split()[-4:]
    return True, float(wall), float(user) + float(system), int(rss)


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--fetch", default=os.path.join(ROOT, "build", "normal", "tests", "engine_fetch"))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--throttled-mib", type=int, default=256)
    ap.add_argument("--rate", type=int, default=16 * 1024 * 1024, help="limit_rate per connection")
    args = ap.parse_args()
    for tool in ("curl", "aria2c", "taskset", "/usr/bin/time", "/usr/sbin/nginx", args.fetch):
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool} (scripts/setup installs the packages; build the engine first)")

    top = tempfile.mkdtemp(prefix="kv-bench-")
    try:
        www = os.path.join(top, "www")
        os.makedirs(www)
        files = {"big.bin": args.big_mib, "throttled.bin": args.throttled_mib}
        for name, mib in files.items():
            with open(os.path.join(www, name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        nginx, port = start_nginx(top, args.rate)
        try:
            out = os.path.join(top, "out")
            tools = {
                "curl": lambda url, dest: ["curl", "-s", "-f", "-o", dest, url],
                "aria2c -x4": lambda url, dest: ["aria2c", "-q", "-x4", "-s4", "--allow-overwrite=true",
                                                 "--file-allocation=none", "--auto-file-renaming=false",
                                                 "-d", os.path.dirname(dest), "-o", os.path.basename(dest), url],
                "engine": lambda url, dest: [args.fetch, "--quiet", url, os.path.dirname(dest)],
                "engine, no flush": lambda url, dest: [args.fetch, "--quiet", "--no-sync", url,
                                                       os.path.dirname(dest)],
            }
            for name, mib in files.items():
                path = ("/slow/" if name == "throttled.bin" else "/") + name
                url = f"http://127.0.0.1:{port}{path}"
                extra = f", {args.rate} B/s per connection" if name == "throttled.bin" else ""
                print(f"\n{name}: {mib} MiB{extra}, {args.runs} runs each (medians)")
                print(f"{'tool':<18}{'wall s':>9}{'cpu s':>9}{'rss MiB':>9}{'wall/curl':>11}{'cpu/curl':>10}{'rss/curl':>10}")
                rows = {}
                for tool, make in tools.items():
                    walls, cpus, rsss = [], [], []
                    for _ in range(args.runs):
                        shutil.rmtree(out, ignore_errors=True)
                        os.makedirs(out)
                        dest = os.path.join(out, name)
                        ok, wall, cpu, rss = run_measured(make(url, dest), top)
                        if not ok or not same_file(dest, os.path.join(www, name)):
                            print(f"    {tool}: download failed or differs", file=sys.stderr)
                            continue
                        walls.append(wall)
                        cpus.append(cpu)
                        rsss.append(rss / 1024)
                    if walls:
                        rows[tool] = (statistics.median(walls), statistics.median(cpus), statistics.median(rsss))
                base = rows.get("curl")
                for tool, (w, c, r) in rows.items():
                    ratio = (f"{w / base[0]:>11.2f}{c / max(base[1], 1e-3):>10.2f}{r / base[2]:>10.2f}"
                             if base else "")
                    print(f"{tool:<18}{w:>9.2f}{c:>9.2f}{r:>9.1f}{ratio}")
        finally:
            nginx.terminate()
            nginx.wait()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
