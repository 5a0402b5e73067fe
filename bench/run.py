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
import collections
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
PORTS = {OURS: 8093}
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


# The peers' configurations: (name, program, port). Each peer runs with its
# caches off where it can, and as users run it (its defaults) where those
# differ: nginx's open_file_cache is off by default, so one configuration is
# both; lighttpd's stat cache is on by default; h2o 2.2 has no directive that
# turns its open-file cache off (its file.* directives map paths, listings,
# etags, index files, MIME types and pre-compressed files), so it runs only as
# users run it.
PEER_CONFIGS = [
    ("nginx", "nginx", 8081),
    ("lighttpd", "lighttpd", 8082),
    ("lighttpd (defaults)", "lighttpd", 8087),
    ("h2o (defaults)", "h2o", 8083),
]
PORTS.update({name: port for name, _, port in PEER_CONFIGS})


def first_configs(configs):
    """The first of `configs` (peer configuration names) of each peer program."""
    programs = {name: program for name, program, _ in PEER_CONFIGS}
    seen = set()
    out = []
    for name in configs:
        if programs[name] not in seen:
            seen.add(programs[name])
            out.append(name)
    return out


def write_configs(work, root, workers):
    """The peers' configuration files for `workers` workers or threads each;
    returns {peer configuration: command}."""
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    nginx = os.path.join(work, "nginx.conf")
    with open(nginx, "w") as f:
        f.write(f"""
worker_processes {workers};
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
    commands = {"nginx": ["nginx", "-c", nginx]}
    for name, cache in (("lighttpd", 'server.stat-cache-engine = "disable"\n'), ("lighttpd (defaults)", "")):
        tag = "lighttpd-defaults" if cache == "" else "lighttpd"
        lighttpd = os.path.join(work, tag + ".conf")
        with open(lighttpd, "w") as f:
            f.write(f"""
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {PORTS[name]}
server.max-worker = {workers}
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 3600
server.max-fds = 20000
{cache}server.errorlog = "{logs}/{tag}-error.log"
server.modules = ( "mod_dirlisting" )
dir-listing.activate = "enable"
mimetype.assign = ( ".txt" => "text/plain", ".html" => "text/html", ".bin" => "application/octet-stream" )
""")
        commands[name] = ["lighttpd", "-D", "-f", lighttpd]
    h2o = os.path.join(work, "h2o.conf")
    with open(h2o, "w") as f:
        f.write(f"""
num-threads: {workers}
max-connections: 20000
http1-request-timeout: 3600
error-log: {logs}/h2o-error.log
listen:
  host: 127.0.0.1
  port: {PORTS['h2o (defaults)']}
hosts:
  default:
    paths:
      /:
        file.dir: {root}
        file.dirlisting: ON
""")
    commands["h2o (defaults)"] = ["h2o", "-c", h2o]
    return commands


def medians(per_server):
    """The median of each server's figures, leaving out failed runs (nan)."""
    return {n: spread(figures)[0] for n, figures in per_server.items()}


def spread(figures):
    """(median, lowest, highest) of one server's round figures, leaving out
    failed runs (nan); all nan when no run counted."""
    valid = [v for v in figures if v == v]
    if not valid:
        return (float("nan"),) * 3
    return statistics.median(valid), min(valid), max(valid)


def steadiness(figures):
    """The lowest round / the median (1: every round at least the median),
    or nan when no run counted."""
    med, low, _ = spread(figures)
    return low / med if med == med and med else float("nan")


def best_of(values, names, lowest=False):
    """(name, value) of the best of `names` in `values` ({name: figure}),
    the highest or with `lowest` the lowest, leaving out missing and nan
    figures; (None, nan) when none has one."""
    have = [(values[n], n) for n in names if values.get(n) is not None and values[n] == values[n]]
    if not have:
        return None, float("nan")
    value, name = (min if lowest else max)(have, key=lambda vn: vn[0])
    return name, value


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


def context_switches(pids):
    """Voluntary + involuntary context switches of every thread of the
    processes so far (threads that have ended are not counted)."""
    total = 0
    for p in pids:
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


# The CPUs the run (servers and client) uses in the current layout.
RUN_CPUS = set()


def machine_busy_seconds():
    """Busy time of the CPUs the run uses so far, summed: user + nice +
    system + irq + softirq + steal from /proc/stat (the total less idle and
    iowait; guest time is already inside user and nice)."""
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if not fields or not fields[0].startswith("cpu"):
                break
            if fields[0] == "cpu" or int(fields[0][3:]) not in RUN_CPUS:
                continue
            user, nice, system, idle, iowait, irq, softirq, steal = (int(v) for v in fields[1:9])
            busy += user + nice + system + irq + softirq + steal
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


RING_EVENT = "syscalls:sys_enter_io_uring_enter"


def perf_total(path, event="raw_syscalls:sys_enter"):
    """The count of `event` in a `perf stat -x,` output file, or None."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[2] == event:
                return int(parts[0]) if parts[0].isdigit() else None
    return None


def strace_total(path, call="total"):
    """The calls column of a `strace -c` summary for `call` ("total": all of
    them), or None; 0 for a call that does not appear in a summary."""
    if not os.path.exists(path):
        return None
    found = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] == "total" and parts[0][0].isdigit():
                found = int(parts[3]) if call == "total" else (found or 0)
            elif call != "total" and len(parts) >= 5 and parts[-1] == call and parts[0][0].isdigit():
                found = int(parts[3])
    return found


def counted(pids, use_perf, body):
    """Runs `body()` (a wrk run, returning parse_wrk's dict) with the
    processes' system calls counted on all their threads: perf stat of
    raw_syscalls:sys_enter and of io_uring_enter, or strace -c -f when perf
    cannot count. Returns (kernel entries per request, io_uring_enter calls
    per request, requests)."""
    out = tempfile.mktemp()
    if use_perf:
        cmd = [PERF, "stat", "-x,", "-e", "raw_syscalls:sys_enter," + RING_EVENT, "-o", out, "-p",
               ",".join(map(str, pids))]
    else:
        cmd = ["strace", "-c", "-f", "-o", out]
        for p in pids:
            cmd += ["-p", str(p)]
    counter = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached to every thread before the first request
    r = body()
    counter.send_signal(signal.SIGINT)
    counter.wait(timeout=60)
    if use_perf:
        total, ring = perf_total(out), perf_total(out, RING_EVENT)
    else:
        total, ring = strace_total(out), strace_total(out, "io_uring_enter")
    if os.path.exists(out):
        os.unlink(out)
    requests = r["requests"]
    return (total / requests if total is not None and requests else float("nan"),
            ring / requests if ring is not None and requests else float("nan"), requests)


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


def run_wrk(port, path, conns, seconds, threads, cpus=None):
    """One wrk run on `cpus` (a taskset list, or the driver's own CPUs);
    parse_wrk's figures and "client_cpu_s", wrk's user + system time."""
    cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency",
           f"http://127.0.0.1:{port}{path}"]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    # wrk is the only child reaped meanwhile (taskset execs it).
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = parse_wrk(res.stdout)
    out["client_cpu_s"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return out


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
# The rows of small replies (and the 404), run for more rounds by default
# than the large files and the listing, whose figures vary less.
SMALL_CASES = ("small1_same", "small1_split", "small16", "small256", "page16", "404_16")
SMALL_ROUNDS, LARGE_ROUNDS = 5, 3
# The wrk cases whose runs are repeated with the kernel entries and the ring
# entries (io_uring_enter calls) counted; the ring entries are reported for
# the single-connection row.
ENTRY_CASES = ("small1_split", "small16", "small256")
RING_CASE = "small1_split"
# The case whose runs also count the servers' context switches per reply.
SWITCH_CASE = "m100_4"


class Layout(collections.namedtuple("Layout", "name servers client threads description")):
    """Where a run puts the servers and wrk: `servers` CPUs for the servers
    (each gets one worker or thread per CPU), `client` CPUs of wrk's own
    after them (0: wrk shares the servers' CPUs), wrk's `threads` at 16 and
    more connections."""


LAYOUTS = {layout.name: layout for layout in (
    Layout("shared2", 2, 0, 2, "servers and client share 2 CPUs"),
    Layout("shared7", 7, 0, 4, "servers and a 4-thread client share 7 CPUs"),
    Layout("split4", 4, 3, 3, "servers on 4 CPUs, a 3-thread client on 3 other CPUs"),
)}
DEFAULT_LAYOUT = "shared2"
# What a layout other than the default runs unless --cases names cases: the
# small rows, the 404 and the 1 MiB file.
OTHER_LAYOUT_CASES = ("small1_split", "small16", "small256", "page16", "404_16", "m1_16")


def layout_cpus(usable, layout):
    """(server CPUs, client CPUs) of `layout` out of `usable` (the CPUs the
    process may use), lowest-numbered first; the client's are the servers'
    when they share. None when there are too few."""
    usable = sorted(usable)
    need = layout.servers + layout.client
    if len(usable) < need:
        return None
    servers = usable[:layout.servers]
    return servers, (usable[layout.servers:need] if layout.client else servers)


def layout_cases(layout, cases):
    """The cases as `layout` runs them. The single-connection rows pin the
    server and wrk where two CPUs are shared (one core, and two); with more
    shared CPUs, where the scheduler puts the one client thread would decide
    the figure, so there are none; with the client on CPUs of its own there
    is one, unpinned."""
    out = []
    for case in cases:
        if case[3] == 1:
            if not layout.client and layout.servers != 2:
                continue
            if layout.client:
                if case[0] != "small1_split":
                    continue
                case = (case[0], "5 B file, 1 connection, client and server on CPUs of their own") + case[2:5] + \
                       (None, case[6])
        out.append(case)
    return out


def rounds_for(key, override=None):
    """The rounds of a case: `override` (--rounds) if given, else more for the
    small rows."""
    return override if override else SMALL_ROUNDS if key in SMALL_CASES else LARGE_ROUNDS


def estimate_seconds(plan, seconds, extras=0.0):
    """The length of a run: `plan` holds, per layout, a list of (rounds,
    servers, of them taking turns on port 8093) per wrk case, and the same
    for the counted runs (one round). A wrk run is `seconds` and 0.1 s, a
    counted one 1.6 s more (attaching the counter, stopping it), a turn 0.3 s
    more (a start and a stop), a layout 5 s to start and stop its servers;
    `extras` is added."""
    total = extras
    for runs, counts in plan:
        total += 5.0
        total += sum(rounds * (servers * (seconds + 0.1) + turns * 0.3) for rounds, servers, turns in runs)
        total += sum(servers * (seconds + 1.7) + turns * 0.3 for _, servers, turns in counts)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--rounds", type=int, default=None,
                    help=f"rounds of every case (default: {SMALL_ROUNDS} for the small rows and the 404, "
                    f"{LARGE_ROUNDS} for the large files and the listing)")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--peers", default="nginx,lighttpd,h2o",
                    help="the peer programs; each runs in every configuration it has (see PEER_CONFIGS)")
    ap.add_argument("--cases", default="all",
                    help="comma-separated, out of the wrk cases (" + ",".join(c[0] for c in CASES) + ") and "
                    + ",".join(EXTRAS) + "; kernel entries are counted with " + ",".join(ENTRY_CASES) +
                    " (default: all in the default layout, " + ",".join(OTHER_LAYOUT_CASES) + " in the others)")
    ap.add_argument("--layout", action="append", default=[], metavar="NAME[,NAME...]",
                    help="where servers and client run (repeatable): " +
                    "; ".join(f"{l.name}: {l.description}" for l in LAYOUTS.values()) +
                    f" (default: {DEFAULT_LAYOUT})")
    ap.add_argument("--yardstick", default=DEFAULT_YARDSTICK,
                    help="directory holding yardstick-uring and yardstick-epoll, '' for none (default: "
                    "$ORVANE_YARDSTICK, else shared/yardstick beside the repository)")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                    help="another build of this server to run in the same rounds, on port 8093 in turn with "
                    "ours (repeatable)")
    ap.add_argument("--json", help="also write the medians and ratios here, for bench/chart.py")
    args = ap.parse_args()
    global RUN_CPUS
    started_at = time.time()
    usable = sorted(os.sched_getaffinity(0))
    wanted = []
    for value in args.layout or [DEFAULT_LAYOUT]:
        for name in value.split(","):
            if name and name not in LAYOUTS:
                ap.error(f"unknown layout {name!r}: one of " + ", ".join(LAYOUTS))
            if name and name not in wanted:
                wanted.append(name)
    plans = []
    skipped = []
    for name in wanted:
        layout = LAYOUTS[name]
        sets = layout_cpus(usable, layout)
        if sets is None:
            need = layout.servers + layout.client
            note = (f"layout {name} ({layout.description}) needs {need} CPUs, but this process may use only "
                    f"{len(usable)} (CPUs {','.join(map(str, usable))}): left out")
            print("warning: " + note, file=sys.stderr)
            skipped.append(note)
            continue
        plans.append((layout, sets))
    if not plans:
        ap.error("no layout fits the CPUs this process may use (" + ",".join(map(str, usable)) + ")")
    known = [c[0] for c in CASES] + list(EXTRAS)
    explicit = args.cases != "all"
    chosen = known if not explicit else [c for c in args.cases.split(",") if c]
    unknown = [c for c in chosen if c not in known]
    if unknown:
        ap.error("unknown case(s): " + ", ".join(unknown))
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
    programs = [p for p in args.peers.split(",") if p]
    peer_configs = [name for name, program, _ in PEER_CONFIGS if program in programs and shutil.which(program)]
    yard_paths = {}
    if args.yardstick and os.path.isdir(args.yardstick):
        for name, binary, options in YARDSTICKS:
            path = os.path.join(args.yardstick, binary)
            if os.access(path, os.X_OK):
                yard_paths[name] = path
    else:
        print(f"no yardstick at {args.yardstick!r}: running without it", file=sys.stderr)

    # Each layout's cases, and the length of the whole run.
    layout_runs = []
    estimate_plan = []
    for layout, sets in plans:
        if explicit:
            keys = chosen
        elif layout.name == DEFAULT_LAYOUT:
            keys = known
        else:
            keys = OTHER_LAYOUT_CASES
            print(f"layout {layout.name}: only the small rows, the 404 and the 1 MiB file ("
                  + ",".join(OTHER_LAYOUT_CASES) + "); --cases names others", file=sys.stderr)
        cases = layout_cases(layout, [c for c in CASES if c[0] in keys])
        layout_runs.append((layout, sets, cases, not explicit and layout.name != DEFAULT_LAYOUT))
        ours_and_builds = 1 + len(builds)
        turns = ours_and_builds if builds else 0

        def count(case):
            return ours_and_builds + len(peer_configs) + (len(yard_paths) if case[6] else 0)
        estimate_plan.append(([(rounds_for(c[0], args.rounds), count(c), turns) for c in cases],
                              [(1, count(c), turns) for c in cases if c[0] in ENTRY_CASES]))
    extras_seconds = 0.0
    every = 1 + len(builds) + len(peer_configs)
    if "strace" in chosen:
        extras_seconds += 3.0 * every
    if "memory" in chosen:
        extras_seconds += 8.0 * (every - len(peer_configs) + len(first_configs(peer_configs)))
    if "listing" in chosen:
        extras_seconds += 10.0
    estimate = estimate_seconds(estimate_plan, args.seconds, extras_seconds)
    print(f"estimated length of this run: about {estimate / 60:.1f} minutes ({len(layout_runs)} layout(s): "
          + ", ".join(run[0].name for run in layout_runs) + ")", file=sys.stderr, flush=True)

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
    use_perf = None
    measured = []
    syscalls = {}
    memory = {}
    listing_text = ""
    for index, (layout, (server_cpus, client_cpus), cases, reduced) in enumerate(layout_runs):
        RUN_CPUS = set(server_cpus) | set(client_cpus)
        # The driver and the counters it starts run on the run's CPUs, the
        # servers on theirs, wrk on its own (taskset).
        os.sched_setaffinity(0, RUN_CPUS)
        client_list = ",".join(map(str, client_cpus))
        workers = len(server_cpus)
        if yard_paths and server_cpus != list(range(len(server_cpus))):
            print(f"warning: layout {layout.name}: the servers' CPUs are {server_cpus}; the yardsticks pin worker "
                  "i to CPU i, so their placement is off", file=sys.stderr)
        commands = write_configs(work, root, workers)
        servers = {OURS: [args.binary, root]}
        for label, path in builds.items():
            servers[label] = [path, root]
        for peer in peer_configs:
            servers[peer] = commands[peer]
        for name, binary, options in YARDSTICKS:
            if name in yard_paths:
                servers[name] = [yard_paths[name], root, str(PORTS[name]), "--threads", str(workers)] + options
        procs = {}
        tree = {}

        def start(name):
            """Starts `name` on the servers' CPUs and waits for its port;
            whether it listens."""
            # A session of its own: a peer that signals its process group on
            # exit must not take the driver with it.
            procs[name] = subprocess.Popen(servers[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True,
                                           preexec_fn=lambda: os.sched_setaffinity(0, server_cpus))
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

        # Ours and the other builds share port 8093: with other builds, each
        # runs only during its turn (see turn()); alone, ours runs throughout.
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
        layout_builds = [b for b in builds if b in names]
        # The servers the ratios compare with: every configuration of every
        # peer; the yardsticks are a ruler and the other builds are ours.
        peers = [n for n in names if n != OURS and n not in yards and n not in builds]

        @contextlib.contextmanager
        def turn(name):
            """Runs the body with `name` serving; yields whether it is. A
            server that takes turns on port 8093 is started here and stopped
            after."""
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
            """The servers that run `case`: the yardsticks only answer simple
            GETs of small files and 404s."""
            return [n for n in names if case[6] or n not in yards]

        def one_run(n, case):
            """One wrk run of `case` against `n`, pinned as the case says:
            parse_wrk's figures."""
            key, label, path, conns, metric, pinning, _ = case
            cpus = client_list
            pinned = None
            if pinning:
                pinned = pin(tree[n], {server_cpus[int(pinning[0]) % len(server_cpus)]})
                cpus = str(server_cpus[int(pinning[1]) % len(server_cpus)])
            try:
                return run_wrk(PORTS[n], path, conns, args.seconds,
                               threads=1 if conns == 1 else min(conns, layout.threads), cpus=cpus)
            finally:
                if pinned is not None:
                    unpin(tree[n], pinned)

        figures_of = ("rate", "server_cpu", "client_cpu", "machine_cpu", "switches")
        per = {f: {c[0]: {n: [] for n in serving(c)} for c in cases} for f in figures_of}
        p99 = {n: [] for n in names}
        rounds = {c[0]: rounds_for(c[0], args.rounds) for c in cases}
        for rnd in range(max(rounds.values(), default=0)):
            for case in cases:
                key, label, path, conns, metric, pinning, _ = case
                if rnd >= rounds[key]:
                    continue
                here = serving(case)
                order = here[rnd % len(here):] + here[:rnd % len(here)]
                for n in order:
                    with turn(n) as up:
                        if not up:  # a build that did not start this time
                            for f in figures_of:
                                per[f][key][n].append(float("nan"))
                            continue
                        pids = process_tree(procs[n].pid)
                        cpu_before = cpu_seconds(pids)
                        switches_before = context_switches(pids)
                        machine_before = machine_busy_seconds()
                        r = one_run(n, case)
                        machine = machine_busy_seconds() - machine_before
                        pids = process_tree(procs[n].pid)
                        used = cpu_seconds(pids) - cpu_before
                        switches = context_switches(pids) - switches_before
                    requests = r["requests"]

                    def each(v):
                        return v / requests if requests else float("nan")
                    per["rate"][key][n].append(r.get(metric, 0.0))
                    per["server_cpu"][key][n].append(each(used * 1e6))
                    per["client_cpu"][key][n].append(each((used + r["client_cpu_s"]) * 1e6))
                    per["machine_cpu"][key][n].append(each(machine * 1e6))
                    per["switches"][key][n].append(each(switches))
                    if key == "small16":
                        p99[n].append(r.get("p99_ms", 0.0))
                    if r["non2xx"] and key != "404_16":
                        # Error replies are not the case being measured: neither
                        # their rate nor their CPU counts (a peer that answers
                        # 503 cheaply would otherwise be the most frugal).
                        print(f"warning: {n} {key}: {r['non2xx']} non-2xx replies; not counted", file=sys.stderr)
                        for f in figures_of:
                            per[f][key][n][-1] = float("nan")
                    print(f"{layout.name} round {rnd + 1} {key:12s} {n:9s} {r}", file=sys.stderr)

        # Kernel entries and ring entries per request: one more wrk run of each
        # case in ENTRY_CASES per server, the counter attached to all its
        # processes.
        entries = {}
        rings = {}
        entry_cases = [c for c in cases if c[0] in ENTRY_CASES]
        if entry_cases and use_perf is None:
            with turn(OURS) as up:
                use_perf = bool(up and perf_counts(tree[OURS], PORTS[OURS]))
        for case in entry_cases:
            key, label = case[:2]
            for n in serving(case):
                print(f"counting kernel entries: {layout.name}, {n}, {label}", file=sys.stderr, flush=True)
                with turn(n) as up:
                    if not up:
                        continue
                    entries[(key, n)], rings[(key, n)], requests = counted(
                        process_tree(procs[n].pid), use_perf, lambda: one_run(n, case))
                print(f"kernel entries {key:12s} {n:9s} {entries[(key, n)]:.2f}, ring entries "
                      f"{rings[(key, n)]:.2f} per request over {requests} requests", file=sys.stderr)

        if index == 0:
            # The measurements besides the rounds, in the first layout.
            if "strace" in chosen:
                for n in [OURS] + layout_builds + peers:
                    print(f"counting system calls: {n}", file=sys.stderr, flush=True)
                    with turn(n) as up:
                        if not up:
                            continue
                        try:
                            syscalls[n] = count_syscalls(tree[n], PORTS[n], "/small.txt", 2000)
                        except Exception as e:  # a peer that strace cannot follow is reported, not fatal
                            syscalls[n] = (float("nan"), {"error": str(e)})
            nan4 = (float("nan"),) * 4
            if "memory" in chosen:
                # A peer's caches do not change what a waiting connection
                # holds: one configuration of each peer program.
                for n in [OURS] + layout_builds + first_configs(peers):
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
            if "listing" in chosen and os.path.exists(listing_bench):
                r = subprocess.run([listing_bench, "20"], capture_output=True, text=True, timeout=300)
                listing_text = (r.stdout + r.stderr).strip()

        for name in list(procs):
            stop(name)
        measured.append({"layout": layout, "server_cpus": server_cpus, "client_cpus": client_cpus,
                         "cases": cases, "names": names, "peers": peers, "yards": yards,
                         "builds": layout_builds, "per": per, "p99": p99, "rounds": rounds,
                         "entries": entries, "rings": rings, "entry_cases": entry_cases, "reduced": reduced})
    # The fixture tree holds over 100 MiB.
    shutil.rmtree(work, ignore_errors=True)
    print(f"the run took {(time.time() - started_at) / 60:.1f} minutes (estimated {estimate / 60:.1f})",
          file=sys.stderr)
    write_report(args, measured, skipped, builds, use_perf, syscalls, memory, listing_text)


def finite(v):
    return v if v is not None and v == v else None


def over(a, b):
    """a / b, or None where either is missing or nan, or b is 0."""
    return a / b if a is not None and b and a == a and b == b else None


def ratio_text(v):
    return f"{v:.2f}" if v is not None and v == v else "—"


def throughput_row(values, peers, higher_is_better=True):
    """The figures of one row from each server's round figures ({server:
    [figure per round]}): {"values": medians, "range": {server: (lowest,
    highest)}, "best_peer", "best", "ratio" (ours / best peer, turned so that
    above 1 is better), "ratio_range" (ours' lowest and highest round over
    the best peer's median, turned alike), "steadiness" (ours' worst round /
    its median, the worst being the lowest rate or the highest latency)}. The
    best peer is the best median of every peer configuration in `peers`."""
    spreads = {n: spread(v) for n, v in values.items()}
    med = {n: s[0] for n, s in spreads.items()}
    best_peer, best = best_of(med, peers, lowest=not higher_is_better)
    ours_med, ours_low, ours_high = spreads.get(OURS, (float("nan"),) * 3)
    if higher_is_better:
        ratio, ratio_range = over(ours_med, best), (over(ours_low, best), over(ours_high, best))
        steady = over(ours_low, ours_med)
    else:
        ratio, ratio_range = over(best, ours_med), (over(best, ours_high), over(best, ours_low))
        steady = over(ours_med, ours_high)
    return {"values": med, "range": {n: (s[1], s[2]) for n, s in spreads.items()}, "best_peer": best_peer,
            "best": best, "ratio": ratio, "ratio_range": ratio_range, "steadiness": steady}


def write_report(args, measured, skipped, builds, use_perf, syscalls, memory, listing_text):
    """Writes RESULTS.md (args.results) and the JSON (args.json) from the
    layouts' figures."""
    many = len(measured) > 1
    all_names = []
    for m in measured:
        all_names += [n for n in m["names"] if n not in all_names]
    yards_all = [n for n, _, _ in YARDSTICKS if any(n in m["yards"] for m in measured)]
    peers_all = [n for n in all_names if n != OURS and n not in yards_all and n not in builds]

    def fmt(metric, v):
        if v != v:
            return "errors"
        if metric == "bps":
            return f"{v / (1 << 30):.2f} GiB/s"
        if metric == "ms":
            return f"{v:.2f} ms"
        return f"{v:,.0f} req/s"

    def fmt_range(metric, lo, hi):
        if lo != lo:
            return ""
        if metric == "bps":
            return f" ({lo / (1 << 30):.2f}–{hi / (1 << 30):.2f})"
        if metric == "ms":
            return f" ({lo:.2f}–{hi:.2f})"
        return f" ({lo:,.0f}–{hi:,.0f})"

    def column(n):
        return f"{n} (yardstick)" if n in yards_all else f"{n} (build)" if n in builds else n

    run_stamp = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    rounds_text = (f"{args.rounds} interleaved round{'s' if args.rounds > 1 else ''}" if args.rounds else
                   f"{SMALL_ROUNDS} interleaved rounds for the small files and the 404, {LARGE_ROUNDS} for the "
                   "large files and the listing")
    lines = ["# Benchmark results\n",
             f"Run {run_stamp} by `bench/run.sh` ({rounds_text}, {args.seconds} s per case and server; medians, "
             "with the lowest and highest round in brackets).\n"]
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines.append(f"Machine: {platform.machine()}, {os.cpu_count()} cores ({cpu}), Linux {platform.release()}; "
                 "client (wrk) and servers on the same machine over loopback, inside a private network namespace. "
                 "Layouts: " + "; ".join(
                     f"{m['layout'].name}, {m['layout'].description} (servers on CPUs "
                     f"{','.join(map(str, m['server_cpus']))}, wrk on "
                     f"{','.join(map(str, m['client_cpus']))} with {m['layout'].threads} threads)"
                     for m in measured) + ".\n")
    for note in skipped:
        lines.append(f"Not run: {note}.\n")
    vers = []
    for cmd in (["nginx", "-v"], ["lighttpd", "-v"], ["h2o", "--version"], ["wrk", "-v"]):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=5)
            vers.append((r.stdout + r.stderr).strip().splitlines()[0])
        except Exception:
            pass
    lines.append("Peers: " + "; ".join(vers) + ". Each peer: one worker/thread per CPU of the servers' set, access "
                 "log off, keep-alive without a request limit, sendfile where it has it. Each runs with its "
                 "caches off where it can, and as users run it: \"nginx\" (open_file_cache off, which is also "
                 "its default), \"lighttpd\" (server.stat-cache-engine \"disable\"), \"lighttpd (defaults)\" "
                 "(its stat cache on), \"h2o (defaults)\" (h2o 2.2 has no directive that turns its open-file "
                 "cache off: its file.* directives map paths and files and set listings, etags, index files, "
                 "MIME types and pre-compressed files). \"Best peer\" and \"most frugal peer\" are the best of "
                 "all these configurations.\n")
    if yards_all:
        lines.append("Yardsticks (" + ", ".join(f"{name}: `{binary} ROOT PORT --threads N {' '.join(options)}`"
                                                for name, binary, options in YARDSTICKS if name in yards_all) +
                     "): throwaway servers that show what this machine allows for a simple GET. They take part "
                     "in the same interleaved rounds, only in the cases they can serve (small files and 404s; "
                     "\"—\" elsewhere), and are not counted as peers.\n")
    if builds:
        lines.append("Other builds of this server (" + ", ".join(f"{b}: `{path}`" for b, path in builds.items()) +
                     f"): they take part in the same interleaved rounds in every case and take turns with ours on "
                     f"port {PORTS[OURS]}, each started just before its turn and stopped after it (ours too, in "
                     "this run). They are not peers: each has its figure / best peer, and ours / that build "
                     "(above 1: ours did better; for CPU time, below 1: ours used less).\n")
    # The figures for bench/chart.py: see the shape in its docstring.
    figures = {"run": run_stamp, "servers": all_names, "peers": peers_all, "yardsticks": yards_all, "cases": [],
               "layouts": {m["layout"].name: {"server_cpus": m["server_cpus"], "client_cpus": m["client_cpus"],
                                              "wrk_threads": m["layout"].threads,
                                              "workers": len(m["server_cpus"])} for m in measured}}
    if builds:
        figures["builds"] = list(builds)
    if use_perf is not None:
        figures["kernel_entries_method"] = "perf" if use_perf else "strace"
    for m in measured:
        layout = m["layout"]
        names, peers, yards, per = m["names"], m["peers"], m["yards"], m["per"]
        lb = [b for b in builds if b in m["builds"]]
        prefix = f"[{layout.name}] " if many else ""
        lines.append(f"## Layout {layout.name}: {layout.description}\n")
        lines.append(f"Servers on CPUs {','.join(map(str, m['server_cpus']))} ({len(m['server_cpus'])} "
                     f"workers/threads each; ours sizes itself by its CPUs), wrk on CPUs "
                     f"{','.join(map(str, m['client_cpus']))} ({layout.threads} threads, 1 at one connection)." +
                     (" As a layout other than " + DEFAULT_LAYOUT + ", it ran only the small rows, the 404 and the "
                      "1 MiB file (`--cases` names others)." if m["reduced"] else "") + "\n")

        def cells(med, show):
            """One cell per server; a dash where the server did not run the case."""
            return " | ".join(show(n) if n in med else "—" for n in names)

        ratio_head = (" | best peer | ours / best peer | ours: lowest round / median |" +
                      "".join(f" {y} / best peer |" for y in yards) +
                      "".join(f" {b} / best peer | ours / {b} |" for b in lb))
        rule = "|---|---|" + "---|" * (len(names) + 3 + len(yards) + 2 * len(lb))
        lines.append("| Case | rounds | " + " | ".join(column(n) for n in names) + ratio_head)
        lines.append(rule)
        layout_cases = []
        rows = [(c[0], c[1], c[4], per["rate"][c[0]], m["rounds"][c[0]], True) for c in m["cases"]]
        if m["p99"].get(OURS):
            rows.append(("p99_small16", "p99 latency, 5 B file, 16 connections (lower is better)", "ms",
                         {n: v for n, v in m["p99"].items() if v}, m["rounds"]["small16"], False))
        for key, label, metric, values, rounds, higher in rows:
            row = throughput_row(values, peers, higher)
            med, rng, best = row["values"], row["range"], row["best"]
            if higher:
                ys = {y: over(med[y], best) if y in med else None for y in yards}
                bs = {b: over(med.get(b), best) for b in lb}
                ours_to = {b: over(med.get(OURS), med.get(b)) for b in lb}
            else:
                ys = {y: over(best, med[y]) if y in med else None for y in yards}
                bs = {b: over(best, med.get(b)) for b in lb}
                ours_to = {b: over(med.get(b), med.get(OURS)) for b in lb}
            lines.append(f"| {label} | {rounds} | " +
                         cells(med, lambda n: fmt(metric, med[n]) + fmt_range(metric, *rng[n])) +
                         f" | {row['best_peer'] or '—'} | {ratio_text(row['ratio'])} | "
                         f"{ratio_text(row['steadiness'])} |" +
                         "".join(f" {ratio_text(ys[y])} |" for y in yards) +
                         "".join(f" {ratio_text(bs[b])} | {ratio_text(ours_to[b])} |" for b in lb))
            case = {"key": key, "layout": layout.name, "label": prefix + label.replace(" (lower is better)", ""),
                    "unit": {"bps": "bytes/s", "ms": "ms"}.get(metric, "req/s"), "higher_is_better": higher,
                    "rounds": rounds, "values": {n: finite(v) for n, v in med.items()},
                    "range": {n: [finite(lo), finite(hi)] for n, (lo, hi) in rng.items()},
                    "best_peer": row["best_peer"], "ratio": finite(row["ratio"]),
                    "ratio_range": [finite(v) for v in row["ratio_range"]],
                    "steadiness": finite(row["steadiness"])}
            if yards:
                case["yardstick_ratios"] = ys
            if lb:
                case["build_ratios"] = bs
                case["ours_to_build"] = ours_to
            layout_cases.append(case)
        lines.append("")
        lines.append("The range in brackets is the lowest and the highest round. \"ours: lowest round / median\" "
                     "is how steady ours was (1: no round below its median; for the latency, the median over the "
                     "highest round).\n")

        def cpu_table(used, field, title):
            """A table of CPU time per request, with ours and each yardstick
            against the most frugal peer configuration; the medians also go
            to `field` of each case's figures."""
            lines.append(title)
            lines.append("| Case | " + " | ".join(column(n) for n in names) + " | most frugal peer | ours / most "
                         "frugal peer |" + "".join(f" {y} / most frugal peer |" for y in yards) +
                         "".join(f" {b} / most frugal peer | ours / {b} |" for b in lb))
            lines.append("|---|" + "---|" * (len(names) + 2 + len(yards) + 2 * len(lb)))
            for c in m["cases"]:
                key, label = c[:2]
                med = medians(used[key])
                frugal_peer, frugal = best_of(med, peers, lowest=True)
                lines.append(f"| {label} | " + cells(med, lambda n: f"{med[n]:,.1f} µs") +
                             f" | {frugal_peer or '—'} | {ratio_text(over(med.get(OURS), frugal))} |" +
                             "".join(f" {ratio_text(over(med.get(y), frugal))} |" for y in yards) +
                             "".join(f" {ratio_text(over(med.get(b), frugal))} | "
                                     f"{ratio_text(over(med.get(OURS), med.get(b)))} |" for b in lb))
                for case in layout_cases:
                    if case["key"] == key:
                        case[field] = {n: finite(v) for n, v in med.items()}
            lines.append("")

        cpu_table(per["server_cpu"], "cpu_per_request_us",
                  "Server CPU time per request (user + system time of the server's processes and threads during "
                  "the run, divided by the requests wrk completed; microseconds, lower is better):\n")
        cpu_table(per["client_cpu"], "client_server_cpu_per_request_us",
                  "Client + server CPU time per request, the whole run (wrk's user + system time and the "
                  "server's, divided by the requests wrk completed; the kernel's loopback work is in it where it "
                  "ran in their system calls; microseconds, lower is better):\n")
        cpu_table(per["machine_cpu"], "machine_cpu_per_request_us",
                  "CPU time of the run's CPUs per request (busy time of the CPUs of this layout during the same "
                  "runs, from /proc/stat: user + nice + system + irq + softirq + steal, i.e. all but idle and "
                  "iowait, divided by the requests wrk completed; it includes wrk, all of the kernel's work and "
                  "anything else running on those CPUs; microseconds, lower is better):\n")
        entries, rings, entry_cases = m["entries"], m["rings"], m["entry_cases"]
        switch_case = next((c for c in m["cases"] if c[0] == SWITCH_CASE), None)
        ring_case = next((c for c in entry_cases if c[0] == RING_CASE), None)
        if entry_cases or switch_case:
            method = ("`perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_io_uring_enter -p` on every "
                      "process of the server" if use_perf else
                      "`strace -c -f -p` on every process of the server, since perf could not count here; strace "
                      "slows the server down, so far fewer requests run")
            lines.append(f"Counts per request (kernel entries and ring entries: one more wrk run of {args.seconds} s "
                         f"per case and server after the rounds, counted by {method}, divided by the requests wrk "
                         "completed; ring entries are the io_uring_enter calls among them, 0 for a server without "
                         "a ring. Context switches: voluntary + involuntary switches of the server's threads during "
                         "each round's run, from /proc/PID/task/*/status, divided by the replies, median of the "
                         "rounds; lower is better):\n")
            heads = [f"kernel entries, {c[1]}" for c in entry_cases]
            if ring_case:
                heads.append(f"ring entries, {ring_case[1]}")
            if switch_case:
                heads.append("context switches per 100 MiB reply")
            lines.append("| Server | " + " | ".join(heads) + " |")
            lines.append("|---|" + "---|" * len(heads))
            switches = medians(per["switches"][SWITCH_CASE]) if switch_case else {}

            def count_text(table, key, n):
                v = table.get((key, n))
                return f"{v:.2f}" if v is not None and v == v else "—"
            for n in names:
                cols = [count_text(entries, c[0], n) for c in entry_cases]
                if ring_case:
                    cols.append(count_text(rings, RING_CASE, n))
                if switch_case:
                    v = switches.get(n)
                    cols.append(f"{v:,.0f}" if v is not None and v == v else "—")
                lines.append(f"| {column(n)} | " + " | ".join(cols) + " |")
            lines.append("")
            for case in layout_cases:
                if case["key"] in ENTRY_CASES:
                    case["kernel_entries_per_request"] = {n: finite(v) for (k, n), v in entries.items()
                                                          if k == case["key"]}
                if case["key"] == RING_CASE:
                    case["ring_entries_per_request"] = {n: finite(v) for (k, n), v in rings.items()
                                                        if k == RING_CASE}
                if case["key"] == SWITCH_CASE:
                    case["context_switches_per_reply"] = {n: finite(v) for n, v in switches.items()}
        figures["cases"] += layout_cases
    lines.append("![Ratios ours / best peer per case](results.svg)\n")
    lines.append("The chart is drawn by `bench/chart.py` from `bench/results.json`.\n")
    names = all_names
    if syscalls:
        lines.append("System calls per keep-alive request for the 5 B file (strace -c over 2000 requests on one "
                     f"connection, layout {measured[0]['layout'].name}; calls made at least once per two "
                     "requests):\n")
        for n in names:
            if n in syscalls:
                total, per_call = syscalls[n]
                lines.append(f"- {n}: {total:.2f} — " + ", ".join(f"{k} {v}" for k, v in sorted(per_call.items())))
        lines.append("")
    if memory:
        lines.append("Resident memory with many idle keep-alive connections, each after one request (sum of VmRSS "
                     "over the server's processes; a sample of 1 in 100 is asked for one more request while all "
                     f"are open; 'after' is 2 s after they all closed; layout {measured[0]['layout'].name}):\n")
        lines.append("| Server | connections | answered | before | with them open | per connection | after |")
        lines.append("|---|---|---|---|---|---|---|")
        for n in names:
            for conns in (10000, 19000):
                if (n, conns) not in memory:
                    continue
                before, peak, after, answered = memory[(n, conns)]
                each = (peak - before) * 1024 / conns if peak == peak else float("nan")
                lines.append(f"| {n} | {conns:,} | {answered:,} | {before / 1024:.1f} MiB | {peak / 1024:.1f} MiB | "
                             f"{each:,.0f} bytes | {after / 1024:.1f} MiB |"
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
