#!/usr/bin/env python3
"""Server CPU spent on one large request head, measured from outside.

Starts the server binary in a private network namespace (it listens on the
fixed port 8093), sends one request whose head is about 1 MiB, and reads the
server's CPU time (utime + stime of /proc/PID/stat, and the finer run time
of /proc/PID/task/*/schedstat) before the request and after its reply.

Heads: one long header line; 43,000 header lines with distinct names sent at
once; the same sent in 4 KiB pieces with a short pause between them, so that
the server parks and resumes the head about 250 times.

Usage: bench/head_cost.py [--binary build-release/OrvaneLocalHTTPServer] [--runs 5]
Python 3 standard library only; needs root (for unshare -n).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 8093
HEAD_BYTES = 1032000 + 64  # within the 1 MiB head allowance
LINES = 43000
PIECE = 4096


def cpu_seconds(pid):
    """(utime + stime from /proc/PID/stat, sum of the threads' schedstat run time)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    stat = (int(fields[11]) + int(fields[12])) / ticks
    run_ns = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run_ns += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return stat, run_ns / 1e9


def one_line_head():
    head = b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: "
    return head + b"a" * (HEAD_BYTES - len(head) - 4) + b"\r\n\r\n"


def many_lines_head():
    head = b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    lines = []
    for i in range(LINES):
        # 24 bytes: a distinct name, then a value.
        lines.append(b"H%06d: value-%06d\r\n" % (i, i))
    head += b"".join(lines)
    pad = HEAD_BYTES - len(head) - 4 - 5
    return head + b"Y: " + b"b" * max(pad, 1) + b"\r\n\r\n"


def read_reply_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n", 1)[0]


def measure(pid, head, pieces, pause):
    conn = socket.create_connection(("127.0.0.1", PORT))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    time.sleep(0.05)
    before = cpu_seconds(pid)
    if pieces:
        for at in range(0, len(head), PIECE):
            conn.sendall(head[at:at + PIECE])
            time.sleep(pause)
    else:
        conn.sendall(head)
    status = read_reply_head(conn)
    after = cpu_seconds(pid)
    conn.close()
    return status, after[0] - before[0], after[1] - before[1]


def wait_port():
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(here, "build-release", "OrvaneLocalHTTPServer"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--pause", type=float, default=0.001, help="seconds between 4 KiB pieces")
    args = ap.parse_args()
    if os.environ.get("HEAD_COST_IN_NETNS") != "1":
        env = dict(os.environ, HEAD_COST_IN_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    root = tempfile.mkdtemp(prefix="orvane-head-cost-")
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("hello")
    proc = subprocess.Popen([args.binary, root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port()
        cases = [
            ("one line of %d bytes, at once" % len(one_line_head()), one_line_head(), False),
            ("%d distinct lines, at once" % LINES, many_lines_head(), False),
            ("%d distinct lines, 4 KiB pieces, %g ms pauses" % (LINES, args.pause * 1000), many_lines_head(), True),
        ]
        print("head bytes: %d (one line), %d (many lines)" % (len(cases[0][1]), len(cases[1][1])))
        print("%-50s %-18s %s" % ("case", "reply", "server CPU ms, median [min-max] of %d: stat | schedstat" % args.runs))
        for name, head, pieces in cases:
            stats, runs, statuses = [], [], set()
            for _ in range(args.runs):
                status, stat, run = measure(proc.pid, head, pieces, args.pause)
                statuses.add(status.decode(errors="replace"))
                stats.append(stat * 1000)
                runs.append(run * 1000)
            print("%-50s %-18s %6.0f [%.0f-%.0f] | %6.1f [%.1f-%.1f]" % (
                name, ",".join(sorted(statuses))[:18], statistics.median(stats), min(stats), max(stats),
                statistics.median(runs), min(runs), max(runs)))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
