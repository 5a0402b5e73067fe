#!/usr/bin/env python3
"""aria2: a segmented download of a 50 MiB file over 8 connections.

aria2 splits the file into segments, fetches them with Range requests over
eight connections at once and writes each at its offset; the result must be
the source file exactly. Its debug log shows every request and reply head,
so the scenario also checks that the ranges really were asked for, over
several connections, and answered with matching 206 replies.
"""

import os
import re

import harness

SIZE = 50 << 20
CONNECTIONS = 8

EVENT = re.compile(r"CUID#(\d+) - (Requesting|Response received|Connecting to)[^\n]*\n")


def parse_log(text):
    """Returns [(cuid, kind, head lines)] in log order."""
    events = []
    for m in EVENT.finditer(text):
        lines = []
        if m.group(2) != "Connecting to":
            # The head follows, up to the first empty line.
            end = text.find("\n\n", m.end())
            lines = text[m.end():end if end >= 0 else len(text)].split("\n")
        events.append((int(m.group(1)), m.group(2), lines))
    return events


def header(lines, name):
    for line in lines[1:]:
        key, _, value = line.partition(":")
        if key.lower() == name.lower():
            return value.strip()
    return None


def body(binary, work, checks):
    src = os.path.join(work, "src")
    out = os.path.join(work, "out")
    os.makedirs(src)
    os.makedirs(out)
    source = os.path.join(src, "big file.bin")
    harness.write_big_file(source, SIZE, "aria2")
    log_path = os.path.join(work, "aria2.log")
    with harness.Server(binary, src, checks):
        done = harness.run(["aria2c", "-x%d" % CONNECTIONS, "-s%d" % CONNECTIONS, "-k1M",
                            "--file-allocation=none", "--console-log-level=warn",
                            "--summary-interval=0", "--auto-file-renaming=false",
                            "--log=" + log_path, "--log-level=debug", "-d", out,
                            harness.BASE + "/big%20file.bin"],
                           timeout=240)
    checks.equal("aria2c exit status", done.returncode, 0)
    got = os.path.join(out, "big file.bin")
    if checks.true("file downloaded", os.path.exists(got)):
        checks.equal("size", os.path.getsize(got), SIZE)
        checks.equal("sha256", harness.sha256_file(got), harness.sha256_file(source))
    checks.true("no control file left", not os.path.exists(got + ".aria2"))

    with open(log_path, encoding="utf-8", errors="replace") as f:
        events = parse_log(f.read())
    connects = [cuid for cuid, kind, _ in events if kind == "Connecting to"]
    # At least one per segment stream. aria2's first request is a plain GET
    # of the whole file; when that connection reads on into a segment
    # another connection already holds, aria2 drops it (the rest of its
    # body is unread) and opens a new one: how often depends on timing.
    checks.true("connections opened", len(connects) >= CONNECTIONS,
                "%d opened, want at least %d" % (len(connects), CONNECTIONS))

    # Pair each request with the next reply on the same CUID. A request can
    # stay unanswered in the log: aria2 drops a segment that another
    # connection finished first.
    pending = {}
    ranged = {}
    for cuid, kind, lines in events:
        if kind == "Requesting":
            pending[cuid] = lines
        elif kind == "Response received":
            request = pending.pop(cuid, None)
            if not checks.true("reply follows a request on CUID#%d" % cuid, request is not None):
                continue
            asked = header(request, "Range")
            status = lines[0] if lines else ""
            if asked is None:
                checks.equal("status of the unranged GET", status, "HTTP/1.1 200 OK")
                checks.equal("unranged Content-Length", header(lines, "Content-Length"), str(SIZE))
                continue
            ranged[cuid] = ranged.get(cuid, 0) + 1
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", asked)
            if not checks.true("aria2 asks for a closed range", m, asked):
                continue
            first, last = int(m.group(1)), int(m.group(2))
            checks.equal("status for " + asked, status, "HTTP/1.1 206 Partial Content")
            checks.equal("Content-Range for " + asked, header(lines, "Content-Range"),
                         "bytes %d-%d/%d" % (first, last, SIZE))
            checks.equal("Content-Length for " + asked, header(lines, "Content-Length"),
                         str(last - first + 1))
            checks.equal("Accept-Ranges for " + asked, header(lines, "Accept-Ranges"), "bytes")
    # The first connection starts with a plain GET; the other seven join
    # with ranges.
    checks.true("ranges came over %d connections" % (CONNECTIONS - 1),
                len(ranged) >= CONNECTIONS - 1, repr(ranged))


if __name__ == "__main__":
    harness.scenario_main("aria2_segmented", body)
