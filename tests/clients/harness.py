"""Shared plumbing for the client scenarios.

Each scenario is a script run by ctest as `python3 SCENARIO.py SERVER_BINARY`.
It moves itself into a private network namespace (so port 8093 is always
free and nothing outside can reach the server), builds its fixture tree in a
temporary directory, starts the real server binary on it, drives one real
client, and records checks. The script exits non-zero when any check failed,
the server died, or the server wrote anything to stdout or stderr (a
sanitizer report lands there).
"""

import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PORT = 8093
BASE = "http://127.0.0.1:%d" % PORT
HERE = os.path.dirname(os.path.abspath(__file__))
_NETNS_MARK = "ORVANE_CLIENTS_IN_NETNS"


def enter_private_network():
    """Re-executes this script inside a new network namespace with lo up.

    As root `unshare -n` is enough; otherwise a user namespace maps us to
    root first (`unshare -rn`). Returns only inside the namespace.
    """
    if os.environ.get(_NETNS_MARK) != "1":
        env = dict(os.environ)
        env[_NETNS_MARK] = "1"
        flags = "-n" if os.geteuid() == 0 else "-rn"
        argv = ["unshare", flags, "--", sys.executable] + sys.argv
        sys.stdout.flush()
        os.execvpe("unshare", argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def _die_with_parent():
    """In a child before exec: end it if this script dies first (a ctest
    time-out must not leave a server or a browser behind)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def deterministic_bytes(size, seed):
    """`size` bytes that look random (every byte value occurs), reproducible."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s:%d" % (seed.encode(), counter)).digest()
        counter += 1
    return bytes(out[:size])


def write_file(root, relpath, data):
    path = os.path.join(root, relpath)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)
    return path


def write_big_file(path, size, seed):
    """Writes `size` reproducible pseudo-random bytes in 1 MiB pieces."""
    piece = deterministic_bytes(1 << 20, seed)
    with open(path, "wb") as f:
        left = size
        block = 0
        while left > 0:
            # Vary every piece so that a misplaced segment cannot go unnoticed.
            chunk = block.to_bytes(8, "big") + piece[8:]
            f.write(chunk[: min(left, len(chunk))])
            left -= min(left, len(chunk))
            block += 1


def tree_digests(root, skip=None):
    """Maps each regular file below `root` (relative path, bytes) to its sha256."""
    out = {}
    broot = os.fsencode(root)
    for dirpath, _dirs, files in os.walk(broot):
        for name in files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, broot)
            if skip and skip(rel):
                continue
            out[rel] = sha256_file(full)
    return out


class Checks:
    """Collects named checks; `finish()` prints the failures and exits."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.passed = 0
        self.failures = []
        self.started = time.monotonic()

    def true(self, what, condition, detail=""):
        if condition:
            self.passed += 1
        else:
            self.failures.append("%s%s" % (what, (": " + detail) if detail else ""))
        return bool(condition)

    def equal(self, what, actual, expected):
        return self.true(what, actual == expected,
                         "got %s, want %s" % (_short(actual), _short(expected)))

    def finish(self):
        took = time.monotonic() - self.started
        for failure in self.failures:
            print("FAIL %s: %s" % (self.scenario, failure))
        print("%s: %d checks passed, %d failed (%.1fs)"
              % (self.scenario, self.passed, len(self.failures), took))
        sys.stdout.flush()
        sys.exit(1 if self.failures or self.passed == 0 else 0)


def _short(value, limit=400):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "...(%d chars)" % len(text)


class Server:
    """The server binary on 127.0.0.1:8093, serving `root`, for a `with` block.

    On leaving the block it checks (through `checks`) that the process is
    still running and wrote nothing, then kills it.
    """

    def __init__(self, binary, root, checks):
        self.binary = binary
        self.root = root
        self.checks = checks
        self.proc = None

    def __enter__(self):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([self.binary, self.root], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err,
                                     preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s before listening: %s"
                                   % (self.proc.returncode, self._read(self.err)))
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not listen on 127.0.0.1:%d" % PORT)

    def __exit__(self, *exc):
        code = self.proc.poll()
        self.checks.true("server still running after the scenario", code is None,
                         "exit status %s" % code)
        if code is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.checks.equal("server stdout", self._read(self.out), b"")
        self.checks.equal("server stderr", self._read(self.err), b"")
        return False

    @staticmethod
    def _read(f):
        f.seek(0)
        return f.read()


def run(argv, timeout, **kwargs):
    """Runs a client command; returns the CompletedProcess (never raises on status)."""
    return subprocess.run(argv, timeout=timeout, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=_die_with_parent, **kwargs)


def run_chromium(scenario, out_dir, args, timeout=240):
    """Runs chromium.mjs for `scenario`; returns its report (a dict).

    A report that cannot be read comes back as {"fatal": ...}.
    """
    done = run(["node", os.path.join(HERE, "chromium.mjs"), scenario, BASE, out_dir,
                json.dumps(args)], timeout=timeout, cwd=HERE)
    try:
        return json.loads(done.stdout.decode("utf-8"))
    except ValueError:
        return {"fatal": "no report (exit status %d): %s %s"
                % (done.returncode, done.stdout[-2000:], done.stderr[-4000:])}


def check_browser_health(checks, report, what, aborted_ok=()):
    """The browser ran to the end with no page error, no console error and
    no failed request. Requests for the URLs in `aborted_ok` may end in
    net::ERR_ABORTED: a media element cancels the fetch it no longer needs
    when it seeks."""
    checks.equal(what + ": browser run completed", report.get("fatal"), None)
    checks.equal(what + ": page errors", report.get("pageErrors"), [])
    # Chromium asks for /favicon.ico on its own; a 404 for it is not the
    # page's doing.
    checks.equal(what + ": console errors and warnings",
                 [m for m in report.get("console", []) if m["type"] in ("error", "warning")
                  and not m.get("url", "").endswith("/favicon.ico")], [])
    checks.equal(what + ": failed requests",
                 [r for r in report.get("failed", [])
                  if not (r["url"] in aborted_ok and r["error"] == "net::ERR_ABORTED")], [])


def read_png(path):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG (what Chromium's
    screenshots are). Returns (width, height, rows of (r, g, b) tuples)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    idat = b""
    width = height = channels = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise ValueError("unsupported PNG form")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    rows = []
    i = 0
    for _ in range(height):
        kind = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        if kind == 1:
            for x in range(channels, stride):
                line[x] = (line[x] + line[x - channels]) & 0xFF
        elif kind == 2:
            for x in range(stride):
                line[x] = (line[x] + prev[x]) & 0xFF
        elif kind == 3:
            for x in range(stride):
                left = line[x - channels] if x >= channels else 0
                line[x] = (line[x] + ((left + prev[x]) >> 1)) & 0xFF
        elif kind == 4:
            for x in range(stride):
                a = line[x - channels] if x >= channels else 0
                b = prev[x]
                c = prev[x - channels] if x >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        prev = line
    return width, height, rows


def solid_png(width, height, rgb):
    """An RGB PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def text_bands(rows, threshold=140, join_gap=1):
    """Runs of consecutive rows that hold a dark pixel: the lines of text on
    a light page. Runs at most `join_gap` rows apart are one line (a link's
    underline sits one row below its letters). Returns
    [(first row, last row, leftmost dark column)]."""
    bands = []
    start = None
    left = None
    for y, row in enumerate(rows):
        dark = [x for x, (r, g, b) in enumerate(row) if (r + g + b) / 3 < threshold]
        if dark:
            if start is None:
                start, left = y, dark[0]
            left = min(left, dark[0])
        elif start is not None:
            bands.append((start, y - 1, left))
            start = None
    if start is not None:
        bands.append((start, len(rows) - 1, left))
    joined = []
    for band in bands:
        if joined and band[0] - joined[-1][1] - 1 <= join_gap:
            top, _, left = joined.pop()
            band = (top, band[1], min(left, band[2]))
        joined.append(band)
    return joined


def scenario_main(name, body):
    """Runs `body(binary, workdir, checks)` in the namespace with a temporary dir."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s SERVER_BINARY" % sys.argv[0])
    enter_private_network()
    binary = os.path.abspath(sys.argv[1])
    checks = Checks(name)
    workdir = tempfile.mkdtemp(prefix="orvane-%s-" % name)
    try:
        body(binary, workdir, checks)
    finally:
        # ORVANE_CLIENTS_KEEP=1 keeps the fixtures, logs and screenshots.
        if os.environ.get("ORVANE_CLIENTS_KEEP") == "1":
            print("kept", workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    checks.finish()
