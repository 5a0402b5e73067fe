#!/usr/bin/env python3
"""Memory and threads of the real server beside many waiting peers.

Two cases, each against a fresh server process:
  downloads: N peers each send a GET for a 50 MiB file and never read;
  bodies:    N peers each send a POST of /hello.txt announcing
             Content-Length: 1000, then one body byte a second.
For each it reports the server's threads (/proc/PID/status Threads), its
resident memory (VmRSS) before the peers come, while they wait, and 5 s
after the last of them has closed, the resident KiB per waiting peer, and
how long a fresh client's GET of a small file takes beside them.

The server listens on 127.0.0.1:8093, so run it in a network namespace of
its own, for example:
  unshare -rn python3 bench/peers_memory.py --binary build-release/OrvaneLocalHTTPServer
It raises its own descriptor limit (and so the server's) to the hard limit.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8093
BIG = 50 * 1024 * 1024


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return {"threads": int(out["Threads"]), "rss_kib": int(out["VmRSS"].split()[0])}


def server_sockets():
    """(tx_queue, rx_queue) of every established server-side socket."""
    found = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state != "01" or int(local.split(":")[1], 16) != PORT:
                continue
            tx, rx = (int(x, 16) for x in queues.split(":"))
            found.append((tx, rx))
    return found


def wait_until(what, test, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    print(f"  (gave up waiting for {what} after {timeout:.0f} s)", file=sys.stderr)
    return False


def fresh_get_ms():
    """Milliseconds for a complete GET of /hello.txt on a new connection."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    elapsed = (time.monotonic() - start) * 1000
    if not data.startswith(b"HTTP/1.1 200 ") or not data.endswith(b"hello\n"):
        raise RuntimeError(f"unexpected reply to the fresh GET: {data[:80]!r}")
    return elapsed


def start_server(binary, root):
    proc = subprocess.Popen([binary, root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ok = wait_until("the server to listen", lambda: _connects(), timeout=10)
    if not ok:
        proc.kill()
        raise RuntimeError("server did not start")
    return proc


def _connects():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        return True
    except OSError:
        return False


def run_case(binary, root, kind, peers):
    proc = start_server(binary, root)
    try:
        for _ in range(20):  # the server's first requests fill its tables
            fresh_get_ms()
        time.sleep(1.5)  # let it settle (and give back what it gives back when idle)
        before = status(proc.pid)
        socks = []
        stop = threading.Event()
        if kind == "downloads":
            for _ in range(peers):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", PORT))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            # Taken up: the server has read the request and its reply waits in its send queue.
            wait_until("every download to stall",
                       lambda: sum(1 for tx, rx in server_sockets() if tx > 0 and rx == 0) >= peers)
            dripper = None
        else:
            for _ in range(peers):
                s = socket.socket()
                s.connect(("127.0.0.1", PORT))
                s.sendall(b"POST /hello.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx")
                socks.append(s)

            def drip():
                while not stop.wait(1.0):
                    for s in socks:
                        try:
                            s.send(b"x")
                        except OSError:
                            pass

            dripper = threading.Thread(target=drip, daemon=True)
            dripper.start()
            # Taken up: the server has read everything each peer sent.
            wait_until("every body to be taken up",
                       lambda: sum(1 for tx, rx in server_sockets() if rx == 0) >= peers)
        time.sleep(1.0)
        during = status(proc.pid)
        fresh = [fresh_get_ms() for _ in range(5)]
        during = max(during, status(proc.pid), key=lambda s: s["rss_kib"])
        stop.set()
        if dripper is not None:
            dripper.join()
        for s in socks:
            s.close()
        wait_until("the server to close every peer", lambda: len(server_sockets()) == 0)
        time.sleep(5.0)
        after = status(proc.pid)
    finally:
        proc.kill()
        proc.wait()
    return {
        "kind": kind,
        "peers": peers,
        "threads": during["threads"],
        "before": before["rss_kib"],
        "during": during["rss_kib"],
        "after": after["rss_kib"],
        "per_peer": (during["rss_kib"] - before["rss_kib"]) / peers,
        "fresh_max_ms": max(fresh),
        "fresh_median_ms": sorted(fresh)[len(fresh) // 2],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--downloads", type=int, default=3000, help="stalled downloads (0: skip)")
    ap.add_argument("--bodies", type=int, default=500, help="slow bodies (0: skip)")
    args = ap.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    need = 2 * max(args.downloads, args.bodies) + 100
    if hard < need:
        sys.exit(f"descriptor limit {hard} is below the {need} needed")

    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello\n")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(BIG)
        results = []
        if args.downloads > 0:
            results.append(run_case(args.binary, root, "downloads", args.downloads))
        if args.bodies > 0:
            results.append(run_case(args.binary, root, "bodies", args.bodies))

    print(f"cores: {cores}; targets: threads <= {cores + 8}, <= 4 KiB per peer, "
          "fresh GET <= 50 ms, after within 8 MiB of before")
    print("| case | peers | threads | RSS before KiB | during KiB | 5 s after close KiB | KiB per peer "
          "| fresh GET max ms (median) |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['kind']} | {r['peers']} | {r['threads']} | {r['before']} | {r['during']} | {r['after']} "
              f"| {r['per_peer']:.2f} | {r['fresh_max_ms']:.1f} ({r['fresh_median_ms']:.1f}) |")


if __name__ == "__main__":
    main()
