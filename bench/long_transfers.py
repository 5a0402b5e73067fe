#!/usr/bin/env python3
"""Threads started for long, fast transfers, and small GETs beside them.

Starts the server binary in a private network namespace (run this under
`unshare -rn`), then for --seconds runs four clients that download a
100 MiB file over and over (curl) while a fifth makes a small GET every
20 ms on a new connection. It samples /proc/PID/task every millisecond and
reports how many threads the server started beyond those it had at rest
(a busy worker should get none: spares are for workers blocked in the file
system), and the small GETs' latency.

Usage: unshare -rn bench/long_transfers.py --binary build-release/OrvaneLocalHTTPServer [--seconds 10]
Python 3 standard library and curl.
"""
import argparse
import os
import socket
import subprocess
import tempfile
import threading
import time

PORT = 8093


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--downloads", type=int, default=4, help="concurrent downloads")
    args = ap.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="long-transfers-")
    with open(os.path.join(root, "big"), "wb") as f:
        f.truncate(100 << 20)
    with open(os.path.join(root, "small"), "wb") as f:
        f.write(b"small\n")
    server = subprocess.Popen([args.binary, root])
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", PORT)).close()
                break
            except OSError:
                time.sleep(0.01)
        time.sleep(0.3)
        pid = server.pid
        at_rest = set(os.listdir(f"/proc/{pid}/task"))
        seen = set(at_rest)
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    seen.update(os.listdir(f"/proc/{pid}/task"))
                except OSError:
                    pass
                time.sleep(0.001)

        latencies = []

        def small_gets():
            while not stop.is_set():
                began = time.monotonic()
                with socket.create_connection(("127.0.0.1", PORT)) as s:
                    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    while s.recv(65536):
                        pass
                latencies.append((time.monotonic() - began) * 1000)
                time.sleep(0.02)

        end = time.monotonic() + args.seconds
        done = []

        def download():
            n = 0
            while time.monotonic() < end:
                subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{PORT}/big"], check=False)
                n += 1
            done.append(n)

        watchers = [threading.Thread(target=sample), threading.Thread(target=small_gets)]
        for t in watchers:
            t.start()
        loaders = [threading.Thread(target=download) for _ in range(args.downloads)]
        for t in loaders:
            t.start()
        for t in loaders:
            t.join()
        stop.set()
        for t in watchers:
            t.join()
    finally:
        server.kill()
        server.wait()
    latencies.sort()
    print(f"downloads of 100 MiB: {sum(done)}; threads at rest: {len(at_rest)}; "
          f"threads started: {len(seen - at_rest)}")
    print(f"small GETs: {len(latencies)}; median {latencies[len(latencies) // 2]:.1f} ms, "
          f"p99 {latencies[int(len(latencies) * 0.99)]:.1f} ms, max {latencies[-1]:.1f} ms")


if __name__ == "__main__":
    main()
