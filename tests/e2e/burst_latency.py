#!/usr/bin/env python3
"""A fresh GET's time right after a burst of connections, against the real
server: for each round a new server process (a descriptor table grows only
once per process), a few requests to warm it, then N connections opened at
once, and then, while the server accepts them, a small GET on a new
connection, timed until its reply has ended. Prints each round's time in
milliseconds and the median and maximum.

The server listens on 127.0.0.1:8093, so run it in a network namespace of
its own:
  unshare -rn python3 tests/e2e/burst_latency.py --binary build-release/OrvaneLocalHTTPServer
It raises its descriptor limit (and so the server's) to the hard limit.
"""
import argparse
import resource
import socket
import subprocess
import sys
import tempfile
import time
import os

PORT = 8093


def get_ms():
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"HTTP/1.1 200 ") or not data.endswith(b"hello\n"):
        raise RuntimeError(f"unexpected reply: {data[:80]!r}")
    return (time.monotonic() - start) * 1000


def connects():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def round_ms(binary, root, burst):
    proc = subprocess.Popen([binary, root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not connects():
            if time.monotonic() > deadline:
                raise RuntimeError("server did not start")
            time.sleep(0.02)
        for _ in range(20):
            get_ms()
        time.sleep(0.5)
        socks = []
        for _ in range(burst):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", PORT))
            except BlockingIOError:
                pass
            socks.append(s)
        ms = get_ms()
        for s in socks:
            s.close()
        return ms
    finally:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--burst", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * args.burst + 100:
        sys.exit(f"descriptor limit {hard} is too low for a burst of {args.burst}")
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello\n")
        times = [round_ms(args.binary, root, args.burst) for _ in range(args.rounds)]
    print(" ".join(f"{t:.1f}" for t in times), f"| median {sorted(times)[len(times) // 2]:.1f} max {max(times):.1f} ms")


if __name__ == "__main__":
    main()
