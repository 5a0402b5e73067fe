#!/usr/bin/env python3
"""Benchmark driver: runs inside a private network namespace (bench/run.sh).

Starts this server and each peer (nginx, lighttpd, h2o) on 127.0.0.1 over
the same fixture tree, runs wrk against all of them interleaved for several
rounds, counts system calls per keep-alive request with strace, measures the
resident memory added per idle keep-alive connection, and writes the medians
and the ratio ours / best peer to RESULTS.md, and the same figures as JSON
for bench/chart.py (--json).

Beside each wrk run it also takes the whole machine's busy CPU time from
/proc/stat (every CPU: user + nice + system + irq + softirq + steal), so the
client's and the kernel's share of a request shows next to the server's own;
and for the 5 B file at 16 and 256 connections it counts the kernel entries
of each server's processes per request (perf stat of raw_syscalls:sys_enter,
or strace -c -f where perf cannot count).

When the yardstick servers are present (--yardstick, by default
$ORVANE_YARDSTICK or shared/yardstick beside the repository), they take part
in the same interleaved run in the cases they can serve (small files and
404s), as a ruler of what the machine allows: they are not peers, so the
ratio ours / best peer leaves them out, and each has its own ratio to the
best peer.

Other builds of this server (--also LABEL=PATH, repeatable), such as the
build before a change, take part in the same interleaved rounds in every
case. The port 8093 is fixed, so ours and those builds take turns on it: with
--also, each is started just before its turn and stopped after it. They are
not peers either: each has its ratio to the best peer, and the ratio ours /
that build.
"""
import argparse
import contextlib
import resource
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

OURS = "orvane"
PORTS = {OURS: 8093, "nginx": 8081, "lighttpd": 8082, "h2o": 8083}
# The yardsticks: (name, binary, options). Each is started as
# `binary ROOT PORT options...` and stopped by SIGTERM.
YARDSTICKS = [
    ("ring, sockets", "yardstick-uring", ["--cpu", "--stat", "allsync"]),
    ("ring, whole chain", "yardstick-uring", ["--cpu"]),
    ("epoll, placed", "yardstick-epoll", ["--cpu"]),
]
PORTS.update({name: 8084 + i for i, (name, _, _) in enumerate(YARDSTICKS)})
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_YARDSTICK = os.environ.get("ORVANE_YARDSTICK") or os.path.join(os.path.dirname(REPO), "shared",
                                                                       "yardstick")


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def make_tree(root):
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"hello")
    with open(os.path.join(root, "page.html"), "wb") as f:
        f.write((b"<p>" + b"x" * 4089 + b"</p>\n")[:4096])
    for name, size in (("64k.bin", 64 << 10), ("1m.bin", 1 << 20), ("100m.bin", 100 << 20)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(size) if size <= (1 << 20) else b"\xa5" * size)
    listing = os.path.join(root, "dir")
    os.makedirs(listing, exist_ok=True)
    for i in range(100):
        with open(os.path.join(listing, "entry-%03d.txt" % i), "wb") as f:
            f.write(b"x")


def write_configs(work, root):
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    nginx = os.path.join(work, "nginx.conf")
    with open(nginx, "w") as f:
        f.write(f"""
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {logs}/nginx-error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush off;
  keepalive_requests 100000000;
  keepalive_timeout 3600s;
  open_file_cache off;
  client_body_temp_path {work}/nginx-body;
  types {{ text/plain txt; text/html html; application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{PORTS['nginx']};
    root {root};
    location / {{ autoindex on; }}
  }}
}}
""")
    lighttpd = os.path.join(work, "lighttpd.conf")
    with open(lighttpd, "w") as f:
        f.write(f"""
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {PORTS['lighttpd']}
server.max-worker = 2
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 3600
server.max-fds = 20000
server.stat-cache-engine = "disable"
server.errorlog = "{logs}/lighttpd-error.log"
server.modules = ( "mod_dirlisting" )
dir-listing.activate = "enable"
mimetype.assign = ( ".txt" => "text/plain", ".html" => "text/html", ".bin" => "application/octet-stream" )
""")
    h2o = os.path.join(work, "h2o.conf")
    with open(h2o, "w") as f:
        f.write(f"""
num-threads: 2
max-connections: 20000
http1-request-timeout: 3600
error-log: {logs}/h2o-error.log
listen:
  host: 127.0.0.1
  port: {PORTS['h2o']}
hosts:
  default:
    paths:
      /:
        file.dir: {root}
        file.dirlisting: ON
""")
    return {"nginx": ["nginx", "-c", nginx], "lighttpd": ["lighttpd", "-D", "-f", lighttpd],
            "h2o": ["h2o", "-c", h2o]}


def medians(per_server):
    """The median of each server's figures, leaving out failed runs (nan)."""
    out = {}
    for n, figures in per_server.items():
        valid = [v for v in figures if v == v]
        out[n] = statistics.median(valid) if valid else float("nan")
    return out


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def process_tree(pid):
    pids = [pid]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(p))
            except OSError:
                pass
    return pids


def rss_kb(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """User + system time of the processes (their threads included, dead ones too)."""
    ticks = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


# The CPUs the run uses (see --cpus); None: every CPU of the machine.
RUN_CPUS = None


def machine_busy_seconds():
    """Busy time of the machine so far, every CPU the run uses summed: user +
    nice + system + irq + softirq + steal from /proc/stat (the total less
    idle and iowait; guest time is already inside user and nice)."""
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if not fields or not fields[0].startswith("cpu"):
                break
            if RUN_CPUS is None:
                if fields[0] != "cpu":
                    continue
            elif fields[0] == "cpu" or int(fields[0][3:]) not in RUN_CPUS:
                continue
            user, nice, system, idle, iowait, irq, softirq, steal = (int(v) for v in fields[1:9])
            busy += user + nice + system + irq + softirq + steal
            if RUN_CPUS is None:
                break
    return busy / os.sysconf("SC_CLK_TCK")


PERF = "/usr/bin/perf"


def perf_counts(pids, port):
    """Whether perf can count raw_syscalls:sys_enter of `pids` from here (this
    user, this network namespace): a count over one request to the server
    listening on `port` (a thread that never runs shows no count at all)."""
    if not os.access(PERF, os.X_OK):
        return False
    out = tempfile.mktemp()
    perf = None
    try:
        perf = subprocess.Popen([PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", out,
                                 "-p", ",".join(map(str, pids))],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
            conn.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while conn.recv(4096):
                pass
        time.sleep(0.2)
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=10)
        return perf_total(out) is not None
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        if perf is not None and perf.poll() is None:
            perf.kill()
            perf.wait()
        if os.path.exists(out):
            os.unlink(out)


def perf_total(path):
    """The count in a `perf stat -x,` output file, or None."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[2] == "raw_syscalls:sys_enter":
                return int(parts[0]) if parts[0].isdigit() else None
    return None


def strace_total(path):
    """The total of the calls column of a `strace -c` summary, or None."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] == "total" and parts[0][0].isdigit():
                return int(parts[3])
    return None


def kernel_entries(pids, port, path, conns, seconds, use_perf):
    """Kernel entries (system calls) of the processes `pids`, all their
    threads, per request over one wrk run: perf stat of
    raw_syscalls:sys_enter, or strace -c -f when perf cannot count. Returns
    (entries per request, requests)."""
    out = tempfile.mktemp()
    if use_perf:
        cmd = [PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", out, "-p", ",".join(map(str, pids))]
    else:
        cmd = ["strace", "-c", "-f", "-o", out]
        for p in pids:
            cmd += ["-p", str(p)]
    counter = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached to every thread before the first request
    r = run_wrk(port, path, conns, seconds)
    counter.send_signal(signal.SIGINT)
    counter.wait(timeout=60)
    total = (perf_total if use_perf else strace_total)(out)
    if os.path.exists(out):
        os.unlink(out)
    if total is None or not r["requests"]:
        return float("nan"), r["requests"]
    return total / r["requests"], r["requests"]


def parse_wrk(text):
    out = {}
    m = re.search(r"(\d+) requests in", text)
    out["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    out["rps"] = float(m.group(1)) if m else 0.0
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", text)
    if m:
        scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[m.group(2)]
        out["bps"] = float(m.group(1)) * scale
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if m:
        out["p99_ms"] = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    out["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", text)
    out["errors"] = m.group(1) if m else ""
    return out


def run_wrk(port, path, conns, seconds, threads=None, cpus=None):
    threads = threads or min(conns, 2)
    cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency",
           f"http://127.0.0.1:{port}{path}"]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    return parse_wrk(res.stdout)


def pin(pids, cpus):
    """Runs every thread of `pids` on `cpus` (a set); returns what each
    thread was allowed before, for unpin()."""
    before = {}
    for p in pids:
        for tid in os.listdir(f"/proc/{p}/task"):
            try:
                before[int(tid)] = os.sched_getaffinity(int(tid))
                os.sched_setaffinity(int(tid), cpus)
            except OSError:  # the thread has ended
                pass
    return before


def unpin(pids, before):
    """Gives each thread back the CPUs it had before pin(); a thread started
    since then gets all of them. A server that keeps a thread on one CPU of
    its own keeps it so."""
    every = os.sched_getaffinity(0)
    for p in pids:
        for tid in os.listdir(f"/proc/{p}/task"):
            try:
                os.sched_setaffinity(int(tid), before.get(int(tid), every))
            except OSError:
                pass


def count_syscalls(pids, port, path, n):
    """System calls per request over `n` keep-alive requests on one connection."""
    conn = socket.create_connection(("127.0.0.1", port))
    req = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

    def one():
        conn.sendall(req)
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        while len(body) < length:
            body += conn.recv(65536)

    one()
    out = tempfile.mktemp()
    args = ["strace", "-f", "-c", "-o", out]
    for p in pids:
        args += ["-p", str(p)]
    tracer = subprocess.Popen(args, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    for _ in range(n):
        one()
    time.sleep(0.5)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    conn.close()
    total = 0
    per = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                total += calls
                per[parts[-1]] = calls
    os.unlink(out)
    return total / n, {k: round(v / n, 2) for k, v in per.items() if v >= n // 2}


def idle_memory(pids, port, conns):
    """Resident memory per idle keep-alive connection: (KiB before, at the
    peak with `conns` idle connections, 2 s after they closed; connections
    answered)."""
    before = rss_kb(pids)
    socks = []
    req = b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
    for i in range(conns):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    deadline = time.time() + 60
    answered = 0
    for s in socks:
        data = b""
        try:
            while not data.endswith(b"hello"):
                s.settimeout(max(0.01, deadline - time.time()))
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        answered += data.endswith(b"hello")
    time.sleep(1.0)
    peak = rss_kb(pids)
    # The idle connections are still served: one more request on a sample.
    for s in socks[::max(1, conns // 100)]:
        try:
            s.settimeout(10)
            s.sendall(req)
            data = b""
            while not data.endswith(b"hello"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            if not data.endswith(b"hello"):
                answered -= 1
        except OSError:
            answered -= 1
    for s in socks:
        s.close()
    time.sleep(2.0)
    after = rss_kb(pids)
    if answered < conns:
        print(f"idle memory: only {answered} of {conns} connections answered", file=sys.stderr)
    return before, peak, after, answered


CASES = [
    # (key, label, path, connections, metric, pin, served by the yardsticks)
    ("small1_same", "5 B file, 1 connection, client and server on one core", "/small.txt", 1, "rps", ("0", "0"),
     True),
    ("small1_split", "5 B file, 1 connection, client and server on different cores", "/small.txt", 1, "rps",
     ("0", "1"), True),
    ("small16", "5 B file, 16 connections", "/small.txt", 16, "rps", None, True),
    ("small256", "5 B file, 256 connections", "/small.txt", 256, "rps", None, True),
    ("page16", "4 KiB HTML file, 16 connections", "/page.html", 16, "rps", None, True),
    ("k64_16", "64 KiB file, 16 connections", "/64k.bin", 16, "bps", None, False),
    ("m1_16", "1 MiB file, 16 connections", "/1m.bin", 16, "bps", None, False),
    ("m100_4", "100 MiB file, 4 connections", "/100m.bin", 4, "bps", None, False),
    ("list16", "listing of 100 entries, 16 connections", "/dir/", 16, "rps", None, False),
    ("404_16", "missing path (404), 16 connections", "/missing", 16, "rps", None, True),
]
# Measurements besides the wrk cases, which --cases can also name.
EXTRAS = ("strace", "memory", "listing")
# The wrk cases whose runs are repeated with the kernel entries counted.
ENTRY_CASES = ("small16", "small256")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--peers", default="nginx,lighttpd,h2o")
    ap.add_argument("--cases", default="all",
                    help="comma-separated, out of the wrk cases (" + ",".join(c[0] for c in CASES) + ") and "
                    + ",".join(EXTRAS) + "; kernel entries are counted with small16 and small256 (default: all)")
    ap.add_argument("--yardstick", default=DEFAULT_YARDSTICK,
                    help="directory holding yardstick-uring and yardstick-epoll, '' for none (default: "
                    "$ORVANE_YARDSTICK, else shared/yardstick beside the repository)")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                    help="another build of this server to run in the same rounds, on port 8093 in turn with "
                    "ours (repeatable)")
    ap.add_argument("--json", help="also write the medians and ratios here, for bench/chart.py")
    ap.add_argument("--cpus", type=int, default=2,
                    help="how many CPUs the whole run uses, the lowest-numbered this process may use "
                    "(0: all); default 2, the machine size the peers' two workers are set for")
    args = ap.parse_args()
    global RUN_CPUS
    usable = sorted(os.sched_getaffinity(0))
    if args.cpus > 0:
        # The servers, wrk and the counters inherit the set; the peers'
        # worker counts and the yardsticks' placement (CPUs 0, 1, ...) are
        # for a machine of that size.
        RUN_CPUS = set(usable[:args.cpus])
        os.sched_setaffinity(0, RUN_CPUS)
    run_cpus = sorted(RUN_CPUS) if RUN_CPUS is not None else usable
    known = [c[0] for c in CASES] + list(EXTRAS)
    chosen = known if args.cases == "all" else [c for c in args.cases.split(",") if c]
    unknown = [c for c in chosen if c not in known]
    if unknown:
        ap.error("unknown case(s): " + ", ".join(unknown))
    cases = [c for c in CASES if c[0] in chosen]
    # The other builds of ours: label -> binary.
    builds = {}
    taken = set(PORTS) | {"ours", "best peer", "most frugal peer"}
    for also in args.also:
        label, sep, path = also.partition("=")
        label = label.strip()
        if not sep or not label or not path:
            ap.error(f"--also {also!r}: expected LABEL=PATH")
        if label in taken or label in builds or "|" in label:
            ap.error(f"--also {also!r}: the label {label!r} is taken or holds '|'")
        path = os.path.abspath(path)
        if not os.access(path, os.X_OK) or os.path.isdir(path):
            ap.error(f"--also {also!r}: {path} is not an executable file")
        builds[label] = path
        PORTS[label] = PORTS[OURS]

    sh("ip link set lo up")
    # Room for the many-connection measurements, in this driver and the
    # servers it starts.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Ephemeral ports for tens of thousands of client connections (this
    # namespace only); the servers listen below the range.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("10000 65000")
    work = tempfile.mkdtemp(prefix="orvane-bench-")
    os.chmod(work, 0o755)  # the peers' workers run as unprivileged users
    root = os.path.join(work, "root")
    make_tree(root)
    commands = write_configs(work, root)
    servers = {OURS: [args.binary, root]}
    for label, path in builds.items():
        servers[label] = [path, root]
    for peer in args.peers.split(","):
        if peer and shutil.which(commands[peer][0]):
            servers[peer] = commands[peer]
    if args.yardstick and os.path.isdir(args.yardstick):
        for name, binary, options in YARDSTICKS:
            path = os.path.join(args.yardstick, binary)
            if os.access(path, os.X_OK):
                servers[name] = [path, root, str(PORTS[name])] + options
    else:
        print(f"no yardstick at {args.yardstick!r}: running without it", file=sys.stderr)
    procs = {}
    tree = {}

    def start(name):
        """Starts `name` and waits for its port; whether it listens."""
        # A session of its own: a peer that signals its process group on
        # exit must not take the driver with it.
        procs[name] = subprocess.Popen(servers[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        if not wait_port(PORTS[name]):
            print(f"{name} did not start", file=sys.stderr)
            stop(name)
            return False
        return True

    def stop(name):
        p = procs.pop(name)
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    # Ours and the other builds share port 8093: with other builds, each runs
    # only during its turn (see turn()); alone, ours runs throughout.
    in_turns = [OURS] + list(builds) if builds else []
    started = []
    for name in servers:
        if start(name):
            started.append(name)
            if name in in_turns:
                stop(name)
    names = started
    tree = {n: process_tree(procs[n].pid) for n in procs}
    yards = [n for n, _, _ in YARDSTICKS if n in names]
    builds = {b: path for b, path in builds.items() if b in names}
    # The servers the ratios compare with: the yardsticks are a ruler and the
    # other builds are ours, not peers.
    peers = [n for n in names if n != OURS and n not in yards and n not in builds]

    @contextlib.contextmanager
    def turn(name):
        """Runs the body with `name` serving; yields whether it is. A server
        that takes turns on port 8093 is started here and stopped after."""
        if name not in in_turns:
            yield name in procs
            return
        up = start(name)
        if up:
            # Its threads and processes are all there, as they are in a
            # server that has run since the start, before any is pinned.
            time.sleep(0.2)
            tree[name] = process_tree(procs[name].pid)
        try:
            yield up
        finally:
            if up:
                stop(name)

    def serving(case):
        """The servers that run `case`: the yardsticks only answer simple GETs
        of small files and 404s."""
        return [n for n in names if case[6] or n not in yards]

    results = {c[0]: {n: [] for n in serving(c)} for c in cases}
    cpu_used = {c[0]: {n: [] for n in serving(c)} for c in cases}
    machine_used = {c[0]: {n: [] for n in serving(c)} for c in cases}
    p99 = {n: [] for n in names}
    for rnd in range(args.rounds):
        for case in cases:
            key, label, path, conns, metric, pinning, _ = case
            here = serving(case)
            order = here[rnd % len(here):] + here[:rnd % len(here)]
            for n in order:
                with turn(n) as up:
                    if not up:  # a build that did not start this time
                        for figures in (results, cpu_used, machine_used):
                            figures[key][n].append(float("nan"))
                        continue
                    cpus = None
                    if pinning:
                        pinned = pin(tree[n], {run_cpus[int(pinning[0]) % len(run_cpus)]})
                        cpus = str(run_cpus[int(pinning[1]) % len(run_cpus)])
                    cpu_before = cpu_seconds(process_tree(procs[n].pid))
                    machine_before = machine_busy_seconds()
                    r = run_wrk(PORTS[n], path, conns, args.seconds, threads=1 if conns == 1 else 2, cpus=cpus)
                    machine = machine_busy_seconds() - machine_before
                    used = cpu_seconds(process_tree(procs[n].pid)) - cpu_before
                    cpu_used[key][n].append(used * 1e6 / r["requests"] if r["requests"] else float("nan"))
                    machine_used[key][n].append(machine * 1e6 / r["requests"] if r["requests"] else float("nan"))
                    if pinning:
                        unpin(tree[n], pinned)
                    results[key][n].append(r.get(metric, 0.0))
                    if key == "small16":
                        p99[n].append(r.get("p99_ms", 0.0))
                    if r["non2xx"] and key != "404_16":
                        # Error replies are not the case being measured: neither
                        # their rate nor their CPU counts (a peer that answers
                        # 503 cheaply would otherwise be the most frugal).
                        print(f"warning: {n} {key}: {r['non2xx']} non-2xx replies; not counted", file=sys.stderr)
                        results[key][n][-1] = float("nan")
                        cpu_used[key][n][-1] = float("nan")
                        machine_used[key][n][-1] = float("nan")
                    print(f"round {rnd + 1} {key:12s} {n:9s} {r}", file=sys.stderr)

    # Kernel entries per request under load: one more wrk run of each case in
    # ENTRY_CASES per server, with the counter attached to all its processes.
    entries = {}
    entry_cases = [c for c in cases if c[0] in ENTRY_CASES]
    use_perf = False
    if entry_cases:
        with turn(OURS) as up:
            use_perf = up and perf_counts(tree[OURS], PORTS[OURS])
    entry_method = ("`perf stat -e raw_syscalls:sys_enter -p` on every process of the server" if use_perf else
                    "`strace -c -f -p` on every process of the server, since perf could not count here; strace "
                    "slows the server down, so far fewer requests run")
    for case in entry_cases:
        key, label, path, conns = case[:4]
        for n in serving(case):
            print(f"counting kernel entries: {n}, {label}", file=sys.stderr, flush=True)
            with turn(n) as up:
                if not up:
                    continue
                per, requests = kernel_entries(process_tree(procs[n].pid), PORTS[n], path, conns, args.seconds,
                                               use_perf)
            entries[(key, n)] = per
            print(f"kernel entries {key:12s} {n:9s} {per:.2f} per request over {requests} requests",
                  file=sys.stderr)

    syscalls = {}
    if "strace" in chosen:
        for n in [OURS] + list(builds) + peers:
            print(f"counting system calls: {n}", file=sys.stderr, flush=True)
            with turn(n) as up:
                if not up:
                    continue
                try:
                    syscalls[n] = count_syscalls(tree[n], PORTS[n], "/small.txt", 2000)
                except Exception as e:  # a peer that strace cannot follow is reported, not fatal
                    syscalls[n] = (float("nan"), {"error": str(e)})
    memory = {}
    nan4 = (float("nan"),) * 4
    if "memory" in chosen:
        for n in [OURS] + list(builds) + peers:
            # One turn for both counts, as when ours runs throughout.
            with turn(n) as up:
                for conns in (10000, 19000):
                    if not up:
                        memory[(n, conns)] = nan4
                        continue
                    print(f"measuring idle memory: {n}, {conns} connections", file=sys.stderr, flush=True)
                    try:
                        memory[(n, conns)] = idle_memory(process_tree(procs[n].pid), PORTS[n], conns)
                    except Exception as e:  # reported in the table as nan, with the reason on stderr
                        memory[(n, conns)] = nan4
                        print(f"memory {n}: {e!r}", file=sys.stderr)
    listing_bench = os.path.join(os.path.dirname(args.binary), "bench", "listing_bench")
    listing_text = ""
    if "listing" in chosen and os.path.exists(listing_bench):
        r = subprocess.run([listing_bench, "20"], capture_output=True, text=True, timeout=300)
        listing_text = (r.stdout + r.stderr).strip()

    for p in procs.values():
        p.terminate()
    for p in procs.values():
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    # The fixture tree holds over 100 MiB.
    shutil.rmtree(work, ignore_errors=True)

    def fmt(metric, v):
        if v != v:
            return "errors"
        if metric == "bps":
            return f"{v / (1 << 30):.2f} GiB/s"
        return f"{v:,.0f} req/s"

    def column(n):
        return f"{n} (yardstick)" if n in yards else f"{n} (build)" if n in builds else n

    def cells(med, show):
        """One cell per server; a dash where the server did not run the case."""
        return " | ".join(show(med[n]) if n in med else "—" for n in names)

    def ratio_text(v):
        return f"{v:.2f}" if v is not None and v == v else "—"

    def over(a, b):
        """a / b, or None where either is missing or b is 0."""
        return a / b if a is not None and b and a == a and b == b else None

    # The ratio columns: ours, then each yardstick, to the best peer; then
    # each other build to the best peer, and ours / that build.
    ratio_head = (" | ours / best peer |" + "".join(f" {y} / best peer |" for y in yards) +
                  "".join(f" {b} / best peer | ours / {b} |" for b in builds))
    rule = "|---|" + "---|" * (len(names) + 1 + len(yards) + 2 * len(builds))

    run_stamp = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    lines = []
    lines.append("# Benchmark results\n")
    lines.append(f"Run {run_stamp} by `bench/run.sh` "
                 f"({args.rounds} interleaved rounds of {args.seconds} s per case and server; medians).\n")
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    used_cpus = (f"; the run uses {len(run_cpus)} of them (CPUs {','.join(map(str, run_cpus))}), servers and "
                 "client alike" if len(run_cpus) < os.cpu_count() else "")
    lines.append(f"Machine: {platform.machine()}, {os.cpu_count()} cores ({cpu}){used_cpus}, Linux "
                 f"{platform.release()}; client (wrk) and servers on the same machine over loopback, inside a "
                 "private network namespace.\n")
    vers = []
    for cmd in (["nginx", "-v"], ["lighttpd", "-v"], ["h2o", "--version"], ["wrk", "-v"]):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=5)
            vers.append((r.stdout + r.stderr).strip().splitlines()[0])
        except Exception:
            pass
    lines.append("Peers: " + "; ".join(vers) + ". Each peer: 2 workers/threads, access log off, keep-alive "
                 "without a request limit, open-file caches off where configurable, sendfile where it has it.\n")
    if yards:
        lines.append("Yardsticks (" + ", ".join(f"{name}: `{binary} ROOT PORT {' '.join(options)}`"
                                                for name, binary, options in YARDSTICKS if name in yards) +
                     "): throwaway servers that show what this machine allows for a simple GET. They take part "
                     "in the same interleaved rounds, only in the cases they can serve (small files and 404s; "
                     "\"—\" elsewhere), and are not counted as peers: each ratio's \"best peer\" is the best of "
                     + ", ".join(peers) + ".\n")
    if builds:
        lines.append("Other builds of this server (" + ", ".join(f"{b}: `{path}`" for b, path in builds.items()) +
                     f"): they take part in the same interleaved rounds in every case and take turns with ours on "
                     f"port {PORTS[OURS]}, each started just before its turn and stopped after it (ours too, in "
                     "this run). They are not peers: each has its figure / best peer, and ours / that build "
                     "(above 1: ours did better; for CPU time, below 1: ours used less).\n")
    # The figures for bench/chart.py. Besides "values" and "ratio", a case
    # may carry "yardstick_ratios" ({yardstick: its value / best peer}),
    # "cpu_per_request_us" and "machine_cpu_per_request_us" ({server:
    # microseconds per request}) and "kernel_entries_per_request". With
    # other builds, "builds" names them, and a case carries "build_ratios"
    # ({build: its value / best peer}) and "ours_to_build" ({build: ours /
    # it}), both oriented like "ratio" (above 1: better).
    figures = {"run": run_stamp, "servers": names, "yardsticks": yards, "cases": []}
    if builds:
        figures["builds"] = list(builds)

    def finite(v):
        return v if v == v else None

    lines.append("| Case | " + " | ".join(column(n) for n in names) + ratio_head)
    lines.append(rule)
    for key, label, path, conns, metric, pinning, _ in cases:
        med = medians(results[key])
        best = max((med[p] for p in peers if med[p] == med[p]), default=0.0)
        ratio = med[OURS] / best if best else float("nan")
        ys_ratio = {y: finite(med[y] / best) if best and y in med else None for y in yards}
        bs_ratio = {b: over(med[b], best) for b in builds}
        ours_to = {b: over(med[OURS], med[b]) for b in builds}
        lines.append(f"| {label} | " + cells(med, lambda v: fmt(metric, v)) + f" | {ratio:.2f} |" +
                     "".join(f" {ratio_text(ys_ratio[y])} |" for y in yards) +
                     "".join(f" {ratio_text(bs_ratio[b])} | {ratio_text(ours_to[b])} |" for b in builds))
        case_figures = {"key": key, "label": label, "unit": "bytes/s" if metric == "bps" else "req/s",
                        "higher_is_better": True, "values": {n: finite(med[n]) for n in med},
                        "ratio": finite(ratio)}
        if yards:
            case_figures["yardstick_ratios"] = ys_ratio
        if builds:
            case_figures["build_ratios"] = bs_ratio
            case_figures["ours_to_build"] = ours_to
        figures["cases"].append(case_figures)
    if p99[OURS]:
        med99 = {n: statistics.median(p99[n]) for n in names if p99[n]}
        best99 = min((med99[p] for p in peers), default=0.0)
        ys99 = {y: best99 / med99[y] if med99.get(y) else None for y in yards}
        # Lower is better: each ratio is turned so that above 1 is better.
        bs99 = {b: over(best99, med99.get(b)) for b in builds}
        ours_to99 = {b: over(med99.get(b), med99[OURS]) for b in builds}
        lines.append("| p99 latency, 5 B file, 16 connections (lower is better) | " +
                     cells(med99, lambda v: f"{v:.2f} ms") +
                     f" | {best99 / med99[OURS] if med99[OURS] else float('nan'):.2f} (best peer / ours) |" +
                     "".join(f" {ratio_text(ys99[y])} (best peer / {y}) |" for y in yards) +
                     "".join(f" {ratio_text(bs99[b])} (best peer / {b}) | {ratio_text(ours_to99[b])} ({b} / ours) |"
                             for b in builds))
        case_figures = {"key": "p99_small16", "label": "p99 latency, 5 B file, 16 connections", "unit": "ms",
                        "higher_is_better": False, "values": {n: finite(med99[n]) for n in med99},
                        "ratio": finite(best99 / med99[OURS]) if med99[OURS] else None}
        if yards:
            case_figures["yardstick_ratios"] = ys99
        if builds:
            case_figures["build_ratios"] = bs99
            case_figures["ours_to_build"] = ours_to99
        figures["cases"].append(case_figures)
    lines.append("")

    def cpu_table(used, field):
        """A table of CPU time per request, with ours and each yardstick
        against the most frugal peer; the medians also go to `field` of each
        case's figures."""
        lines.append("| Case | " + " | ".join(column(n) for n in names) + " | ours / most frugal peer |" +
                     "".join(f" {y} / most frugal peer |" for y in yards) +
                     "".join(f" {b} / most frugal peer | ours / {b} |" for b in builds))
        lines.append(rule)
        for key, label, path, conns, metric, pinning, _ in cases:
            med = medians(used[key])
            frugal = min((med[p] for p in peers if med[p] == med[p]), default=float("nan"))
            ratio = med[OURS] / frugal if frugal == frugal and frugal else float("nan")
            lines.append(f"| {label} | " + cells(med, lambda v: f"{v:.1f} µs") + f" | {ratio:.2f} |" +
                         "".join(f" {ratio_text(med[y] / frugal) if y in med and frugal == frugal and frugal else '—'} |"
                                 for y in yards) +
                         "".join(f" {ratio_text(over(med[b], frugal))} | {ratio_text(over(med[OURS], med[b]))} |"
                                 for b in builds))
            for case in figures["cases"]:
                if case["key"] == key:
                    case[field] = {n: finite(med[n]) for n in med}

    lines.append("Server CPU time per request (user + system time of the server's processes and threads "
                 "during the run, divided by the requests wrk completed; microseconds, lower is better):\n")
    cpu_table(cpu_used, "cpu_per_request_us")
    lines.append("")
    lines.append("Whole-machine CPU time per request (busy time of every CPU during the same runs, from "
                 "/proc/stat: user + nice + system + irq + softirq + steal, i.e. all but idle and iowait, divided "
                 "by the requests wrk completed; it includes wrk, the kernel's loopback work and anything else "
                 "running on the machine; microseconds, lower is better):\n")
    cpu_table(machine_used, "machine_cpu_per_request_us")
    lines.append("")
    if entry_cases:
        lines.append(f"Kernel entries per request under load (one more wrk run of {args.seconds} s per case and "
                     f"server after the rounds; system calls counted by {entry_method}, divided by the requests "
                     "wrk completed; lower is better):\n")
        lines.append("| Server | " + " | ".join(c[1] for c in entry_cases) + " |")
        lines.append("|---|" + "---|" * len(entry_cases))
        for n in names:
            lines.append(f"| {column(n)} | " + " | ".join(
                f"{entries[(c[0], n)]:.2f}" if (c[0], n) in entries and entries[(c[0], n)] == entries[(c[0], n)]
                else "—" for c in entry_cases) + " |")
        lines.append("")
        figures["kernel_entries_method"] = "perf" if use_perf else "strace"
        for case in figures["cases"]:
            if case["key"] in ENTRY_CASES:
                case["kernel_entries_per_request"] = {n: finite(entries[(k, n)]) for k, n in entries
                                                      if k == case["key"]}
    lines.append("![Ratios ours / best peer per case](results.svg)\n")
    lines.append("The chart is drawn by `bench/chart.py` from `bench/results.json`.\n")
    if syscalls:
        lines.append("System calls per keep-alive request for the 5 B file (strace -c over 2000 requests on one "
                     "connection; calls made at least once per two requests):\n")
        for n in names:
            if n in syscalls:
                total, per = syscalls[n]
                lines.append(f"- {n}: {total:.2f} — " + ", ".join(f"{k} {v}" for k, v in sorted(per.items())))
        lines.append("")
    if memory:
        lines.append("Resident memory with many idle keep-alive connections, each after one request (sum of VmRSS "
                     "over the server's processes; a sample of 1 in 100 is asked for one more request while all "
                     "are open; 'after' is 2 s after they all closed):\n")
        lines.append("| Server | connections | answered | before | with them open | per connection | after |")
        lines.append("|---|---|---|---|---|---|---|")
        for n in names:
            for conns in (10000, 19000):
                if (n, conns) not in memory:
                    continue
                before, peak, after, answered = memory[(n, conns)]
                per = (peak - before) * 1024 / conns if peak == peak else float("nan")
                lines.append(f"| {n} | {conns:,} | {answered:,} | {before / 1024:.1f} MiB | {peak / 1024:.1f} MiB | "
                             f"{per:,.0f} bytes | {after / 1024:.1f} MiB |"
                             if answered == answered else f"| {n} | {conns:,} | errors | | | | |")
        lines.append("")
    if listing_text:
        lines.append("Listing of a 10,000-entry directory (`listing_bench 20`, in-process, no socket):\n")
        lines.append("```\n" + listing_text + "\n```\n")
    # Written by bench/instructions.sh, and by hand from profiles.
    for part in ("INSTRUCTIONS.md", "PROFILE.md"):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), part)
        if os.path.exists(path):
            with open(path) as f:
                lines.append(f.read())
    with open(args.results, "w") as f:
        f.write("\n".join(lines))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
            f.write("\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
