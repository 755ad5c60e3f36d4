#!/usr/bin/env python3
"""Downloads the same files with this engine (the engine_fetch driver, through the engine's public
calls), curl and aria2c, pinned with taskset, several runs each, and prints the medians of wall
time, CPU time (user + system) and peak RSS, their ratios to curl, the bytes the server sent for
one download divided by the file size (what was fetched twice or thrown away shows there) and the
requests (HTTP) or transfers (FTP) the server answered for it.

    bench/compare_download.py [--runs N] [--cases LIST] [--tools LIST] [--fetch PATH]
                              [--big-mib N] [--mid-mib N] [--throttled-mib N] [--rate B/S]
                              [--small-kb N] [--ftp-mib N] [--link-big-mib N] [--link-mid-mib N]
                              [--link-delay-ms MS] [--link-rate B/S] [--client-cores LIST]
                              [--server-core N] [--link-core N] [--markdown PATH]

Cases (--cases, comma-separated; all by default):
  big        1 GiB from nginx on loopback
  chunked    the same 1 GiB without a length: chunked (nginx's SSI filter takes the length and the
             ranges away), ended by its last chunk
  mid        16 MiB from nginx on loopback
  throttled  256 MiB served with limit_rate per connection (several connections show their gain)
  small      20 KB (the fixed cost of a download)
  mib        1 MiB
  ftp        256 MiB from vsftpd on loopback
  link       256 MiB and 16 MiB through a link with latency (bench/latency_link.py: 20 ms each
             way, one shared 100 Mbit/s bottleneck, slow start; every address stays 127.0.0.1)
  crash      the engine killed (SIGKILL) once half of 1 GiB was sent, then resumed: how much of
             what the server had sent before the kill it sends again
The servers run on one core, the link on another, the clients on two others (the engine's threads,
its own, the sockets' and the disk's that also hashes, run side by side as on any machine with more than one
core; curl uses one; `--client-cores` with a single core shows the engine on one); the runs go round the
tools in turn, so that a busy moment of the machine hits every tool alike. Every download is
compared with the served file. The load average is printed before and after: other work on the
machine makes the absolute times noisy, the ratios less so.

--markdown PATH writes the results as Markdown tables with the machine and the date; when PATH
holds the lines "<!-- results -->" and "<!-- end of results -->" only the text between them is
replaced (docs/performance.md keeps its results that way).
"""
import argparse
import datetime
import os
import platform
import pwd
import re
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
MIB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    for _ in range(1000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.01)
    proc.kill()
    sys.exit(f"{what} did not start")


def start_nginx(www, logs, rate, core):
    """nginx serving www; its configuration, pid, logs and temporary files go to logs. Its log
    has one line per request: the bytes sent."""
    conf = os.path.join(logs, "nginx.conf")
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
  keepalive_requests 100000;
  client_body_temp_path {logs}/tmp;
  proxy_temp_path {logs}/tmp;
  fastcgi_temp_path {logs}/tmp;
  uwsgi_temp_path {logs}/tmp;
  scgi_temp_path {logs}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location /slow/ {{ alias {www}/; limit_rate {rate}; }}
    location /chunked/ {{ alias {www}/; ssi on; ssi_types *; }}
  }}
}}
""")
    proc = subprocess.Popen(["taskset", "-c", str(core), "/usr/sbin/nginx", "-p", logs, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc, "nginx")
    return proc, port, os.path.join(logs, "sent.log")


def start_vsftpd(root, logs, core):
    """vsftpd serving root anonymously; its log has a line per transfer with the bytes sent
    (also for a transfer the client aborted)."""
    conf = os.path.join(logs, "vsftpd.conf")
    empty = os.path.join(logs, "empty")
    os.makedirs(empty, exist_ok=True)
    log = os.path.join(logs, "vsftpd.log")
    port = free_port()
    pasv = 30000 + port % 20000
    with open(conf, "w") as f:
        f.write(f"""listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={root}
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={pasv}
pasv_max_port={pasv + 500}
run_as_launching_user=YES
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=YES
vsftpd_log_file={log}
connect_from_port_20=NO
check_shell=NO
max_per_ip=0
max_clients=0
""")
    proc = subprocess.Popen(["taskset", "-c", str(core), "/usr/sbin/vsftpd", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc, "vsftpd")
    return proc, port, log


def start_link(listen, to, args, stats):
    proc = subprocess.Popen(["taskset", "-c", str(args.link_core), sys.executable, os.path.join(HERE, "latency_link.py"),
                             "--listen", str(listen), "--to", str(to), "--delay-ms", str(args.link_delay_ms),
                             "--rate", str(args.link_rate), "--stats", stats],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(listen, proc, "the latency link")
    return proc


class TransferLog:
    """Bytes and requests (or transfers) a server has logged so far; bytes_of gives a line's
    byte count, or None for a line that logs no transfer."""

    def __init__(self, path, bytes_of):
        self.path = path
        self.bytes_of = bytes_of

    def read(self):
        total = 0
        count = 0
        try:
            with open(self.path) as f:
                for line in f:
                    n = self.bytes_of(line)
                    if n is not None:
                        total += n
                        count += 1
        except FileNotFoundError:
            pass
        return total, count


def nginx_transfers(path):
    """nginx's log of this bench: one number a line, the bytes sent for a request."""
    return TransferLog(path, lambda line: int(line) if line.strip().isdigit() else None)


VSFTPD_LINE = re.compile(r'(?:OK|FAIL) DOWNLOAD: .*, (\d+) bytes')


def vsftpd_transfers(path):
    """vsftpd's transfer log: every download, ended or aborted, with its bytes."""
    def bytes_of(line):
        m = VSFTPD_LINE.search(line)
        return int(m.group(1)) if m else None
    return TransferLog(path, bytes_of)


def settled(log):
    """The logged figures once the server has logged the requests of a client that just ended: a
    connection the client dropped is logged when the server notices, a moment later."""
    last = log.read()
    for _ in range(40):
        time.sleep(0.05)
        now = log.read()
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


def curl(url, dest):
    return ["curl", "-s", "-f", "-o", dest, url]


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


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return f"{model}, {os.cpu_count()} cores, {mem:.0f} GiB, Linux {platform.release()}"


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(os.urandom(min(left, MIB)))
            left -= MIB


class Table:
    """One case's results: printed as they come and kept for the Markdown file."""

    HEAD = ("tool", "wall s", "cpu s", "rss MiB", "wall/curl", "cpu/curl", "rss/curl", "sent/size", "requests")

    def __init__(self, title):
        self.title = title
        self.rows = []
        print(f"\n{title}")
        print(f"{'tool':<20}{'wall s':>9}{'cpu s':>9}{'rss MiB':>9}{'wall/curl':>11}{'cpu/curl':>10}"
              f"{'rss/curl':>10}{'sent/size':>11}{'requests':>10}")

    def add(self, tool, w, c, r, s, q, base):
        if base:
            ratios = (f"{w / max(base[0], 1e-3):.2f}", f"{c / max(base[1], 1e-3):.2f}", f"{r / base[2]:.2f}")
        else:
            ratios = ("", "", "")
        row = (tool, f"{w:.3f}", f"{c:.2f}", f"{r:.1f}") + ratios + (f"{s:.3f}", f"{q:g}")
        self.rows.append(row)
        print(f"{row[0]:<20}{row[1]:>9}{row[2]:>9}{row[3]:>9}{row[4]:>11}{row[5]:>10}{row[6]:>10}{row[7]:>11}"
              f"{row[8]:>10}")
        sys.stdout.flush()

    def markdown(self):
        out = [f"**{self.title}**", "", "| " + " | ".join(self.HEAD) + " |",
               "|" + "---|" * len(self.HEAD)]
        out += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(out) + "\n"


class CrashTable:
    HEAD = ("tool", "sent before the kill MiB", "sent on resume MiB", "sent again MiB",
            "in socket buffers at the kill MiB", "read, not recorded MiB", "resume beyond the unrecorded MiB",
            "resume wall s")

    def __init__(self, title):
        self.title = title
        self.rows = []
        print(f"\n{title}")
        print(f"{'tool':<20}{'before MiB':>12}{'resume MiB':>12}{'again MiB':>11}{'in sockets':>12}"
              f"{'not recorded':>14}{'resume extra':>14}{'resume s':>10}")

    def add(self, tool, before, resume, again, buffered, lost, extra, wall):
        row = (tool, f"{before:.1f}", f"{resume:.1f}", f"{again:.1f}", f"{buffered:.1f}", f"{lost:.1f}",
               f"{extra:.1f}", f"{wall:.3f}")
        self.rows.append(row)
        print(f"{row[0]:<20}{row[1]:>12}{row[2]:>12}{row[3]:>11}{row[4]:>12}{row[5]:>14}{row[6]:>14}{row[7]:>10}")
        sys.stdout.flush()

    markdown = Table.markdown


def measure_case(table, tools, runs, url, dest_name, served, size, log, top, cores):
    """Runs every tool runs times in turn; adds the medians to the table."""
    results = {tool: ([], [], [], [], []) for tool in tools}
    out = os.path.join(top, "out")
    for _ in range(runs):
        for tool, make in tools.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            dest = os.path.join(out, dest_name)
            before = settled(log)
            ok, wall, cpu, rss = run_measured(make(url, dest), top, cores)
            after = settled(log)
            if not ok or not same_file(dest, served):
                print(f"    {tool}: download failed or differs", file=sys.stderr)
                continue
            for values, value in zip(results[tool], (wall, cpu, rss / 1024, (after[0] - before[0]) / size,
                                                     after[1] - before[1])):
                values.append(value)
    rows = {tool: tuple(statistics.median(v) for v in r) for tool, r in results.items() if r[0]}
    base = rows.get("curl")
    for tool, (w, c, r, s, q) in rows.items():
        table.add(tool, w, c, r, s, q, base)


def server_sent(port):
    """Bytes the server's sockets on the port have sent so far (the kernel's count, live)."""
    done = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return sum(int(m) for m in re.findall(r"bytes_sent:(\d+)", done.stdout))


def in_socket_buffers(port):
    """Bytes on their way between the server on the port and its clients: the servers' send queues
    (written, not yet acknowledged) and the clients' receive queues (arrived, not yet read)."""
    done = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} or dport = :{port} )"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    total = 0
    for line in done.stdout.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        recv_q, send_q, local = int(fields[0]), int(fields[1]), fields[2]
        total += send_q if local.endswith(f":{port}") else recv_q
    return total


def settled_buffers(port):
    """The bytes in the socket buffers once a stopped client's connections have stopped moving (the
    server fills them until the client's window closes)."""
    last = in_socket_buffers(port)
    for _ in range(100):
        time.sleep(0.02)
        now = in_socket_buffers(port)
        if now == last:
            return now
        last = now
    return last


def measure_crash(table, tools, runs, url, name, served, size, log, port, top, cores, fetch):
    """Each run: the engine downloads until the server has sent half the file, is killed with
    SIGKILL, then resumes to the end. What the server sent in both runs beyond the file's size is
    what the kill cost: data still in the socket buffers, data the engine had read but its state
    file did not record yet, and what the resume fetches beyond the unrecorded part. The engine is
    stopped (SIGSTOP) just before the kill, so that the buffers can be counted apart; the state
    file left behind says what was recorded (engine_fetch --recorded)."""
    out = os.path.join(top, "out")
    results = {tool: ([], [], [], [], [], [], []) for tool in tools}
    for _ in range(runs):
        for tool, make in tools.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            before = settled(log)
            proc = subprocess.Popen(["taskset", "-c", cores] + make(url, os.path.join(out, name)),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started = time.perf_counter()
            while proc.poll() is None and time.perf_counter() - started < 300:
                if server_sent(port) >= size // 2:
                    break
                time.sleep(0.002)
            killed = proc.poll() is None
            buffered = 0
            if killed:
                proc.send_signal(signal.SIGSTOP)
                buffered = settled_buffers(port)
                proc.send_signal(signal.SIGKILL)
            proc.wait()
            first = settled(log)
            if not killed:
                print(f"    {tool}: ended before it could be killed", file=sys.stderr)
                continue
            recorded = int(subprocess.run([fetch, "--recorded", url, out], stdout=subprocess.PIPE,
                                          check=True, text=True).stdout.split()[0])
            ok, wall, _, _ = run_measured(make(url, os.path.join(out, name)), top, cores)
            second = settled(log)
            if not ok or not same_file(os.path.join(out, name), served):
                print(f"    {tool}: resume failed or differs", file=sys.stderr)
                continue
            sent_first = first[0] - before[0]
            sent_second = second[0] - first[0]
            again = sent_first + sent_second - size
            lost = sent_first - buffered - recorded
            extra = sent_second - (size - recorded)
            print(f"    {tool}: sent {sent_first / MIB:.1f} MiB before the kill, {buffered / MIB:.1f} in the sockets, "
                  f"{recorded / MIB:.1f} recorded, {sent_second / MIB:.1f} on resume")
            for values, value in zip(results[tool], (sent_first / MIB, sent_second / MIB, again / MIB,
                                                     buffered / MIB, lost / MIB, extra / MIB, wall)):
                values.append(value)
    for tool, r in results.items():
        if r[0]:
            table.add(tool, *(statistics.median(v) for v in r))


def write_markdown(path, tables, args, loads):
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    text = [f"Measured {stamp} on {machine()}; load average {loads[0]} at the start, {loads[1]} at the end; "
            f"medians of {args.runs} runs; servers on core {args.server_core}, the link on core {args.link_core}, "
            f"the clients on cores {args.client_cores}.", ""]
    for t in tables:
        text.append(t.markdown())
    body = "\n".join(text)
    start, end = "<!-- results -->", "<!-- end of results -->"
    try:
        with open(path) as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    if start in old and end in old:
        head, rest = old.split(start, 1)
        _, tail = rest.split(end, 1)
        new = f"{head}{start}\n{body}\n{end}{tail}"
    else:
        new = body
    with open(path, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--fetch", default=os.path.join(ROOT, "build", "normal", "tests", "engine_fetch"))
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--mid-mib", type=int, default=16)
    ap.add_argument("--throttled-mib", type=int, default=256)
    ap.add_argument("--small-kb", type=int, default=20)
    ap.add_argument("--ftp-mib", type=int, default=256)
    ap.add_argument("--link-big-mib", type=int, default=256)
    ap.add_argument("--link-mid-mib", type=int, default=16)
    ap.add_argument("--link-delay-ms", type=float, default=20.0)
    ap.add_argument("--link-rate", type=float, default=100e6 / 8, help="bytes per second")
    ap.add_argument("--rate", type=int, default=16 * MIB, help="limit_rate per connection")
    ap.add_argument("--cases", default="big,chunked,mid,throttled,small,mib,ftp,link,crash")
    ap.add_argument("--tools", default="", help="only these tools (names as printed, comma-separated)")
    ap.add_argument("--client-cores", default="2,3", help="taskset core list of the clients")
    ap.add_argument("--server-core", type=int, default=0)
    ap.add_argument("--link-core", type=int, default=1)
    ap.add_argument("--markdown", default="", help="write the tables to this Markdown file")
    args = ap.parse_args()
    for tool in ("curl", "aria2c", "taskset", "ss", "/usr/bin/time", "/usr/sbin/nginx", "/usr/sbin/vsftpd", args.fetch):
        if shutil.which(tool) is None and not os.access(tool, os.X_OK):
            sys.exit(f"missing {tool} (scripts/setup installs the packages; build the engine first)")

    f = args.fetch
    http_tools = {"curl": curl, "aria2c -x4": aria2(4, []), "aria2c -x16 -k1M": aria2(16, ["-k1M"]),
                  "engine": engine(f, 0), "engine --pipes 4": engine(f, 4), "engine --pipes 16": engine(f, 16)}
    ftp_tools = {"curl": curl, "aria2c -x4": aria2(4, []), "engine --pipes 1": engine(f, 1),
                 "engine": engine(f, 0), "engine --pipes 4": engine(f, 4)}
    link_tools = {"curl": curl, "aria2c -x4": aria2(4, []), "aria2c -x16 -k1M": aria2(16, ["-k1M"]),
                  "engine --pipes 1": engine(f, 1), "engine --pipes 4": engine(f, 4),
                  "engine --pipes 16": engine(f, 16)}
    crash_tools = {"engine": engine(f, 0), "engine --pipes 4": engine(f, 4)}
    wanted = [t.strip() for t in args.tools.split(",") if t.strip()]

    def only(tools):
        return {name: make for name, make in tools.items() if not wanted or name in wanted}

    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    files = {"big.bin": args.big_mib * MIB if {"big", "chunked", "crash"} & set(cases) else 0,
             "mid.bin": args.mid_mib * MIB if "mid" in cases else 0,
             "throttled.bin": args.throttled_mib * MIB if "throttled" in cases else 0,
             "small.bin": args.small_kb * 1000 if "small" in cases else 0,
             "mib.bin": MIB if "mib" in cases else 0,
             "ftp.bin": args.ftp_mib * MIB if "ftp" in cases else 0,
             "link-big.bin": args.link_big_mib * MIB if "link" in cases else 0,
             "link-mid.bin": args.link_mid_mib * MIB if "link" in cases else 0}

    top = tempfile.mkdtemp(prefix="kv-bench-")
    # The servers write their logs after every request. On the disk the downloads go to, that write
    # waits for the file system's journal whenever a client flushes its file (the engine does, for
    # the crash guarantee; curl and aria2c never do), and nginx's one worker stops serving
    # meanwhile: the servers' bookkeeping goes to memory instead (tmpfs).
    logs = tempfile.mkdtemp(prefix="kv-bench-servers-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    procs = []
    tables = []
    try:
        # The served files come from memory too (nginx and vsftpd read them from the page cache
        # either way): the disk is left to the downloads.
        www = os.path.join(logs, "www")
        os.makedirs(www)
        for name, size in files.items():
            if size:
                write_random(os.path.join(www, name), size)
        nginx, port, sent_log = start_nginx(www, logs, args.rate, args.server_core)
        procs.append(nginx)
        nginx_log = nginx_transfers(sent_log)
        loads = [load_average()]
        print(f"{machine()}\nservers on core {args.server_core}, link on core {args.link_core}, clients on cores "
              f"{args.client_cores}; load average {loads[0]}")
        cores = args.client_cores

        def http_case(name, path, tools, log=nginx_log, at=port, note=""):
            size = files[name]
            table = Table(f"{name}: {size} bytes{note}, {args.runs} runs each (medians)")
            measure_case(table, only(tools), args.runs, f"http://127.0.0.1:{at}{path}{name}", name,
                         os.path.join(www, name), size, log, top, cores)
            tables.append(table)

        for case in cases:
            if case == "big":
                http_case("big.bin", "/", http_tools)
            elif case == "chunked":
                http_case("big.bin", "/chunked/", http_tools, note=", chunked (no length)")
            elif case == "mid":
                http_case("mid.bin", "/", http_tools)
            elif case == "throttled":
                http_case("throttled.bin", "/slow/", http_tools, note=f", {args.rate} B/s per connection")
            elif case == "small":
                http_case("small.bin", "/", http_tools)
            elif case == "mib":
                http_case("mib.bin", "/", http_tools)
            elif case == "ftp":
                vsftpd, ftp_port, ftp_log = start_vsftpd(www, logs, args.server_core)
                procs.append(vsftpd)
                size = files["ftp.bin"]
                table = Table(f"ftp.bin: {size} bytes by FTP (vsftpd), {args.runs} runs each (medians; "
                              f"requests are transfers)")
                measure_case(table, only(ftp_tools), args.runs, f"ftp://127.0.0.1:{ftp_port}/ftp.bin", "ftp.bin",
                             os.path.join(www, "ftp.bin"), size, vsftpd_transfers(ftp_log), top, cores)
                tables.append(table)
            elif case == "link":
                link_port = free_port()
                procs.append(start_link(link_port, port, args, os.path.join(logs, "link.txt")))
                note = (f" through a link of {args.link_delay_ms:g} ms each way and "
                        f"{args.link_rate * 8 / 1e6:g} Mbit/s shared")
                http_case("link-big.bin", "/", link_tools, at=link_port, note=note)
                http_case("link-mid.bin", "/", link_tools, at=link_port, note=note)
            elif case == "crash":
                size = files["big.bin"]
                table = CrashTable(f"big.bin: {size} bytes, killed (SIGKILL) once half was sent, then resumed; "
                                   f"{args.runs} runs each (medians)")
                measure_crash(table, only(crash_tools), args.runs, f"http://127.0.0.1:{port}/big.bin", "big.bin",
                              os.path.join(www, "big.bin"), size, nginx_log, port, top, cores, f)
                tables.append(table)
            else:
                print(f"unknown case {case}", file=sys.stderr)
        loads.append(load_average())
        print(f"\nload average {loads[1]}")
        if args.markdown:
            write_markdown(args.markdown, tables, args, loads)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        shutil.rmtree(top, ignore_errors=True)
        shutil.rmtree(logs, ignore_errors=True)


if __name__ == "__main__":
    main()
