#!/usr/bin/python3
"""How the real server serves the connections beside a request that hangs in
the file system. The server's root holds a 200 MiB file and, at /fs, the
FUSE file system tests/e2e/slowfs.py, whose slow entries hold the thread
that touches them for --hang-ms. Connections join the queue of the CPU their
client runs on, so the clients pin their threads to choose the queue. Three
cases, each --rounds times against a fresh server process:

  download  A downloads the big file at full speed, again and again on one
            connection; B, on the same queue, asks for a slow entry. Prints
            the longest pause in A's bytes while B hangs, and the MiB that A
            got meanwhile (target: no pause over 100 ms).
  other     The server on two CPUs. Kept-alive connections on the second
            CPU's queue, made while a download keeps that queue busy; then a
            request hangs the first CPU's worker, and the kept-alive
            connections and new ones on the second queue ask for a small
            file, three rounds. Prints the slowest reply (target: 100 ms).
  armed     The server on two CPUs. Many requests hang on the second CPU's
            queue, more than the server has threads for, and meanwhile
            kept-alive connections on that queue get one reply each, from
            whichever thread serves the queue then (the first CPU's worker).
            Once those hangs are over, a request hangs the first CPU's
            worker, and the kept-alive connections ask again. Prints the
            slowest of those replies (target: 100 ms).
  fin       Connections made before the hang, each after one request; a
            request then hangs their worker, and once another thread has
            taken the queue over, each asks for a small file with HTTP/1.0.
            Prints the slowest reply and the longest wait from the end of a
            reply to the end of stream (target: 200 ms).

Needs root (to mount the FUSE file system) and python3-fusepy; the server
listens on 127.0.0.1:8093, so run it in namespaces of its own:
  unshare -nm --propagation private /usr/bin/python3 tests/e2e/beside_a_hang.py \\
      --binary build-release/OrvaneLocalHTTPServer
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

PORT = 8093
BIG = 200 * 1024 * 1024
SLOWFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slowfs.py")


def now_ms():
    return time.monotonic() * 1000


def pin(cpu):
    """Pins the calling thread (affinity is per thread on Linux)."""
    os.sched_setaffinity(0, {cpu})


class Reader:
    """A client connection that reads replies with a Content-Length."""

    def __init__(self, cpu=None, timeout=20.0, rcvbuf=0):
        if cpu is not None:
            pin(cpu)
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", PORT))
        self.pending = b""

    def head(self):
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a reply head")
            self.pending += chunk
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        return head.split(b"\r\n")[0], length

    def reply(self, target, version="1.1"):
        """Sends a GET and reads its reply; returns (status line, body)."""
        self.sock.sendall(f"GET {target} HTTP/{version}\r\nHost: x\r\n\r\n".encode())
        status, length = self.head()
        while len(self.pending) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside a body")
            self.pending += chunk
        body, self.pending = self.pending[:length], self.pending[length:]
        return status, body

    def close(self):
        self.sock.close()


def timed_get(reader, target=b"/hello.txt", want=b"hello"):
    start = now_ms()
    status, body = reader.reply(target.decode())
    if not status.startswith(b"HTTP/1.1 200") or body != want:
        raise RuntimeError(f"unexpected reply {status!r} ({len(body)} bytes)")
    return now_ms() - start


def fresh_get_ms(cpu):
    """A GET of /hello.txt on a new connection from `cpu`, connect included."""
    result = []

    def run():
        start = now_ms()
        r = Reader(cpu)
        timed_get(r)
        result.append(now_ms() - start)
        r.close()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return result[0] if result else float("inf")


class Downloader(threading.Thread):
    """Downloads /big.bin again and again on one connection, pinned to `cpu`,
    keeping the time of every receive after `watch_from` was set."""

    def __init__(self, cpu, rcvbuf=0):
        super().__init__(daemon=True)
        self.cpu = cpu
        self.rcvbuf = rcvbuf
        self.stop = threading.Event()
        self.started = threading.Event()
        self.received = 0
        self.watch_from = None
        self.arrivals = []  # (ms, total bytes) from watch_from on
        self.error = None

    def run(self):
        try:
            r = Reader(self.cpu, rcvbuf=self.rcvbuf)
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while not self.stop.is_set():
                r.sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                status, length = r.head()
                if not status.startswith(b"HTTP/1.1 200") or length != BIG:
                    raise RuntimeError(f"unexpected download reply {status!r} {length}")
                left = length - len(r.pending)
                self.received += len(r.pending)
                r.pending = b""
                while left > 0:
                    n = r.sock.recv_into(view[:min(left, len(buf))])
                    if n == 0:
                        raise ConnectionError("download closed")
                    left -= n
                    self.received += n
                    if self.received > (32 << 20):
                        self.started.set()
                    if self.watch_from is not None:
                        self.arrivals.append((now_ms(), self.received))
            r.close()
        except Exception as e:  # reported by the case
            self.error = repr(e)
            self.started.set()

    def longest_pause(self, start, end):
        """The longest time without bytes within [start, end], and the bytes
        that came within it."""
        times = [start] + [t for t, _ in self.arrivals if start <= t <= end] + [end]
        moved = [b for t, b in self.arrivals if start <= t <= end]
        gap = max(b - a for a, b in zip(times, times[1:]))
        return gap, (moved[-1] - moved[0]) if len(moved) > 1 else 0


class Hang(threading.Thread):
    """A GET of a slow entry on a new connection from `cpu`; keeps when its
    reply ended."""

    def __init__(self, cpu, n):
        super().__init__(daemon=True)
        self.cpu, self.n = cpu, n
        self.connected = threading.Event()
        self.sent_ms = self.done_ms = None
        self.error = None

    def run(self):
        try:
            r = Reader(self.cpu, timeout=60)
            self.connected.set()
            self.sent_ms = now_ms()
            status, body = r.reply(f"/fs/slow-open-{self.n}.txt")
            if body != f"slow open {self.n}\n".encode():
                raise RuntimeError(f"hung request got {status!r} {body!r}")
            self.done_ms = now_ms()
            r.close()
        except Exception as e:
            self.error = repr(e)
            self.connected.set()


class Server:
    def __init__(self, binary, root, cpus):
        cpu_list = ",".join(str(c) for c in cpus)
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list, binary, root], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("server did not start")
                time.sleep(0.02)
        time.sleep(0.2)

    def end(self):
        self.proc.kill()
        _, err = self.proc.communicate()
        return err.decode(errors="replace")


def case_download(args, n):
    server_cpus = args.cpus[:args.server_cpus]
    # On one CPU there is one queue; on more, both clients on the first.
    client = args.cpus[args.server_cpus] if args.server_cpus == 1 else server_cpus[0]
    server = Server(args.binary, args.root, server_cpus)
    try:
        a = Downloader(client, args.rcvbuf)
        a.start()
        if not a.started.wait(20) or a.error:
            raise RuntimeError(f"download did not start: {a.error}")
        a.watch_from = now_ms()
        b = Hang(client, n)
        b.start()
        b.join(args.hang_ms / 1000 + 20)
        time.sleep(0.2)
        a.stop.set()
        a.join(30)
        if b.error or b.done_ms is None:
            raise RuntimeError(f"hung request: {b.error}")
        if a.error:
            raise RuntimeError(f"download: {a.error}")
        # While B hangs: from its request until 100 ms before its reply.
        gap, moved = a.longest_pause(b.sent_ms, b.done_ms - 100)
        return {"pause_ms": gap, "mib_during_hang": moved / (1 << 20), "hang_ms": b.done_ms - b.sent_ms}
    finally:
        server.end()


def case_other(args, n):
    q0, q1 = args.cpus[0], args.cpus[1]
    server = Server(args.binary, args.root, [q0, q1])
    kept = []
    try:
        busy = Downloader(q1)
        busy.start()
        if not busy.started.wait(20) or busy.error:
            raise RuntimeError(f"download did not start: {busy.error}")

        def dial():
            for _ in range(args.kept):
                r = Reader(q1)
                timed_get(r)
                kept.append(r)

        t = threading.Thread(target=dial)
        t.start()
        t.join()
        own = Reader(q0)  # a kept-alive connection on the queue that hangs
        timed_get(own)
        b = Hang(q0, n)
        b.start()
        b.connected.wait(10)
        worst = 0.0
        worst_own = 0.0
        for round_ in range(3):
            time.sleep(0.2 if round_ == 0 else 0.5)
            got = []

            def probe():
                pin(q1)
                for r in kept:
                    got.append(timed_get(r))

            t = threading.Thread(target=probe)
            t.start()
            t.join()
            got += [fresh_get_ms(q1) for _ in range(4)]
            worst = max(worst, max(got))
            worst_own = max(worst_own, timed_get(own))
        still_hung = b.done_ms is None
        busy.stop.set()
        b.join(args.hang_ms / 1000 + 20)
        busy.join(30)
        if b.error:
            raise RuntimeError(f"hung request: {b.error}")
        return {"other_queue_worst_ms": worst, "hung_queue_worst_ms": worst_own, "hang_held": still_hung}
    finally:
        for r in kept:
            r.close()
        server.end()


def case_armed(args, n):
    q0, q1 = args.cpus[0], args.cpus[1]
    server = Server(args.binary, args.root, [q0, q1])
    kept = []
    try:
        first = [Hang(q1, 100 * (n % 9) + i) for i in range(args.crowd)]
        for h in first:
            h.start()
        for h in first:
            h.connected.wait(10)
        time.sleep(0.3)
        served = []

        def dial():
            for _ in range(args.kept):
                r = Reader(q1)
                served.append(timed_get(r))
                kept.append(r)

        t = threading.Thread(target=dial)
        t.start()
        t.join()
        for h in first:
            h.join(args.hang_ms / 1000 + 20)
        if any(h.error for h in first):
            raise RuntimeError("a first hung request failed")
        b = Hang(q0, 100 * (n % 9) + 99)
        b.start()
        b.connected.wait(10)
        time.sleep(0.3)
        got = []

        def probe():
            pin(q1)
            for r in kept:
                got.append(timed_get(r))

        t = threading.Thread(target=probe)
        t.start()
        t.join()
        still_hung = b.done_ms is None
        b.join(args.hang_ms / 1000 + 20)
        return {"first_replies_worst_ms": max(served), "later_worst_ms": max(got), "hang_held": still_hung}
    finally:
        for r in kept:
            r.close()
        server.end()


def case_fin(args, n):
    server_cpus = args.cpus[:args.server_cpus]
    client = args.cpus[args.server_cpus] if args.server_cpus == 1 else server_cpus[0]
    server = Server(args.binary, args.root, server_cpus)
    before = []
    try:
        for _ in range(args.kept):
            r = Reader(client)
            timed_get(r)
            before.append(r)
        b = Hang(client, n)
        b.start()
        b.connected.wait(10)
        time.sleep(0.3)  # taken over by now
        reply_worst = eof_worst = 0.0
        missing = 0
        for r in before:
            start = now_ms()
            status, body = r.reply("/hello.txt", "1.0")
            if body != b"hello":
                raise RuntimeError(f"unexpected reply {status!r} {body!r}")
            replied = now_ms()
            r.sock.settimeout(2.0)
            try:
                eof = r.pending == b"" and r.sock.recv(1) == b""
            except socket.timeout:
                eof = False
            if not eof:
                missing += 1
            reply_worst = max(reply_worst, replied - start)
            eof_worst = max(eof_worst, (now_ms() - replied) if eof else float("inf"))
        still_hung = b.done_ms is None
        b.join(args.hang_ms / 1000 + 20)
        return {"reply_worst_ms": reply_worst, "eof_worst_ms": eof_worst, "no_eof_in_2s": missing,
                "hang_held": still_hung}
    finally:
        for r in before:
            r.close()
        server.end()


class SlowFs:
    def __init__(self, mountpoint, hang_ms):
        self.mountpoint = mountpoint
        self.proc = subprocess.Popen(["/usr/bin/python3", SLOWFS, mountpoint, str(hang_ms)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not os.path.exists(os.path.join(mountpoint, "hello.txt")):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("slowfs.py did not mount")
            time.sleep(0.02)

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL, check=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--case", choices=["download", "other", "armed", "fin", "all"], default="all")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--hang-ms", type=int, default=2000)
    ap.add_argument("--server-cpus", type=int, default=2, help="CPUs of the server in the download and fin cases")
    ap.add_argument("--kept", type=int, default=6, help="kept-alive connections in the other and fin cases")
    ap.add_argument("--crowd", type=int, default=24, help="requests that hang at first in the armed case")
    ap.add_argument("--rcvbuf", type=int, default=0, help="the download's receive buffer in bytes (0: the default)")
    ap.add_argument("--cpus", default="", help="CPUs to use, comma-separated (default: the last three usable)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    usable = sorted(os.sched_getaffinity(0))
    args.cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else usable[-3:]
    if len(args.cpus) < max(2, args.server_cpus + 1):
        sys.exit("too few CPUs")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    cases = ["download", "other", "armed", "fin"] if args.case == "all" else [args.case]
    with tempfile.TemporaryDirectory() as root:
        args.root = root
        with open(os.path.join(root, "hello.txt"), "w") as f:
            f.write("hello")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(1 << 20) * (BIG >> 20))
        os.mkdir(os.path.join(root, "fs"))
        fs = SlowFs(os.path.join(root, "fs"), args.hang_ms)
        try:
            n = 0
            for case in cases:
                fn = {"download": case_download, "other": case_other, "armed": case_armed, "fin": case_fin}[case]
                for round_ in range(args.rounds):
                    n += 1
                    os.sched_setaffinity(0, set(usable))
                    try:
                        result = fn(args, n)
                    except Exception as e:
                        result = {"error": str(e)}
                    print(case, round_, " ".join(
                        f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in result.items()),
                        flush=True)
        finally:
            fs.end()


if __name__ == "__main__":
    main()
