#!/usr/bin/env python3
"""User-space instructions per keep-alive request, counted by callgrind.

Starts a server under `valgrind --tool=callgrind`, sends SHORT and then, in a
second run, LONG requests one after another on one connection (each reply
read whole before the next request), and reports

    (Ir of the LONG run - Ir of the SHORT run) / (LONG - SHORT)

so start-up, the first request and shut-down cancel out. Run it inside a
private network namespace (bench/instructions.sh does).
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (tree, peer configurations, port waiting)

SHORT, LONG = 1000, 6000
# A browser's usual request head: Host, then a 70-byte User-Agent and a
# 63-byte Accept, as Firefox sends them.
BROWSER_HEAD = (b"Host: localhost:8093\r\n"
                b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
                b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n")


def read_reply(conn, pending, head_only):
    """Reads one reply; returns the bytes left over after it."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
    length = 0 if head_only or status == 304 or m is None else int(m.group(1))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        rest += chunk
    return rest[length:]


def count(cmd, port, request, n, head_only, out_dir):
    out = os.path.join(out_dir, "callgrind.out.%d" % n)
    # Only the server's own instructions: workers of forking peers included.
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--trace-children=yes",
                             "--callgrind-out-file=" + out + ".%p"] + cmd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        bench.wait_port(port, timeout=60)
        time.sleep(0.5)
        conn = socket.create_connection(("127.0.0.1", port))
        pending = b""
        for _ in range(n):
            conn.sendall(request)
            pending = read_reply(conn, pending, head_only)
        conn.close()
        time.sleep(0.2)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=60)
    total = 0
    for name in os.listdir(out_dir):
        if name.startswith("callgrind.out.%d." % n):
            with open(os.path.join(out_dir, name)) as f:
                for line in f:
                    if line.startswith("summary:"):
                        total += int(line.split()[1])
            os.unlink(os.path.join(out_dir, name))
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--peers", default="")
    ap.add_argument("--cases", default="file,404,headers", help="comma-separated: file, 404, head, headers")
    ap.add_argument("--markdown", help="also write the figures here as a Markdown section")
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="orvane-instr-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "www")
    bench.make_tree(root)
    servers = {bench.OURS: [args.binary, root]}
    # The peers as bench/run.sh runs them on two CPUs (one serving process
    # is asked of nginx below).
    peer_cmds = bench.write_configs(work, root, 2)
    for p in filter(None, args.peers.split(",")):
        # A peer program's name stands for its first configuration
        # ("h2o": "h2o (defaults)").
        p = p if p in peer_cmds else next(name for name in peer_cmds if name.split(" ")[0] == p)
        cmd = peer_cmds[p]
        if p == "nginx":
            # One process: the master serves the requests itself.
            cmd = cmd + ["-g", "master_process off;"]
        servers[p] = cmd
    cases = {
        "file": (b"GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", False),
        "404": (b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", False),
        "head": (b"HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", True),
        "headers": (b"GET /small.txt HTTP/1.1\r\n" + BROWSER_HEAD + b"\r\n", False),
    }
    labels = {"file": "GET of a 5-byte file", "404": "GET of a missing path (404)", "head": "HEAD of a 5-byte file",
              "headers": "GET of a 5-byte file with Host, User-Agent and Accept"}
    rows = []
    for case in args.cases.split(","):
        request, head_only = cases[case]
        row = {}
        for name, cmd in servers.items():
            port = bench.PORTS[name]
            short = count(cmd, port, request, SHORT, head_only, work)
            long = count(cmd, port, request, LONG, head_only, work)
            row[name] = (long - short) / (LONG - SHORT)
            print(f"{case}\t{name}\t{row[name]:,.0f} instructions per request")
            sys.stdout.flush()
        rows.append((labels[case], row))
    # The fixture tree holds over 100 MiB.
    shutil.rmtree(work, ignore_errors=True)
    if args.markdown:
        names = list(servers)
        lines = ["User-space instructions per keep-alive request (`bench/instructions.sh`: callgrind, Release "
                 f"build, (instructions for {LONG:,} requests - for {SHORT:,}) / {LONG - SHORT:,} on one "
                 "connection; nginx with `master_process off`):\n",
                 "| Request | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
        for label, row in rows:
            lines.append(f"| {label} | " + " | ".join(f"{row[n]:,.0f}" for n in names) + " |")
        lines.append("")
        if "headers" in args.cases.split(","):
            lines.append("The request with three headers, in full (each line ends in CR LF; the other requests "
                         "carry only `Host: x`):\n")
            lines.append("```\nGET /small.txt HTTP/1.1\n" + BROWSER_HEAD.decode().replace("\r\n", "\n") + "```")
        else:
            lines.append("Each request carries only `Host: x`.")
        with open(args.markdown, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
