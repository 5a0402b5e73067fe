#!/usr/bin/env python3
"""curl -L and Node's fetch follow the redirects of awkward names.

A directory asked for without its slash, or a file with one, is answered
with a relative redirect. Names with a ":" in them, or a "?", "#" or "%",
must come back as a target that each client resolves to the same name:
every case checks the Location the client saw, the URL it ended on and the
bytes it got there.
"""

import base64
import json
import os
import re

import harness

# Directories (each holding an index.html that names it) and files (holding
# their own name).
DIRS = ["c:d", "a?b", "a#b", "50%", "my dir", "\u00fc:n", "x/c:d"]
FILES = ["q?.txt", "x:y.txt", "100%.txt"]

# (request path, Location, path the client ends on, name whose bytes it gets)
CASES = [
    ("/c%3Ad", "./c:d/", "/c:d/", "c:d"),
    ("/c:d", "./c:d/", "/c:d/", "c:d"),
    ("/c%3Ad?x=1", "./c:d/?x=1", "/c:d/?x=1", "c:d"),
    ("/x/c%3Ad", "./c:d/", "/x/c:d/", "x/c:d"),
    ("/a%3Fb", "a%3Fb/", "/a%3Fb/", "a?b"),
    ("/a%23b", "a%23b/", "/a%23b/", "a#b"),
    ("/50%25", "50%25/", "/50%25/", "50%"),
    ("/my%20dir", "my dir/", "/my%20dir/", "my dir"),
    ("/%C3%BC%3An", "./\u00fc:n/", "/%C3%BC:n/", "\u00fc:n"),
    ("/q%3F.txt/", "../q%3F.txt", "/q%3F.txt", "q?.txt"),
    ("/q%3F.txt/?v=1", "../q%3F.txt?v=1", "/q%3F.txt?v=1", "q?.txt"),
    ("/x:y.txt/", "../x:y.txt", "/x:y.txt", "x:y.txt"),
    ("/100%25.txt/", "../100%25.txt", "/100%25.txt", "100%.txt"),
]


def content(name):
    return ("%s %s\n" % ("dir" if name in DIRS else "file", name)).encode("utf-8")


def build_tree(root):
    for name in DIRS:
        harness.write_file(root, os.path.join(name, "index.html"), content(name))
    for name in FILES:
        harness.write_file(root, name, content(name))


def same_case_escapes(url):
    """`url` with its percent-escapes in upper case (curl writes them in
    lower case); both spell the same URL (RFC 3986 6.2.2.1)."""
    return re.sub(r"%[0-9a-fA-F]{2}", lambda m: m.group(0).upper(), url)


def check_curl(work, checks):
    heads = os.path.join(work, "heads.txt")
    body = os.path.join(work, "body.bin")
    for path, location, final, name in CASES:
        what = "curl -L %s" % path
        for f in (heads, body):
            if os.path.exists(f):
                os.remove(f)
        done = harness.run(["curl", "-sS", "-L", "-D", heads, "-o", body,
                            "-w", "%{http_code} %{num_redirects} %{url_effective}",
                            harness.BASE + path], timeout=60)
        checks.equal(what + ": exit status", done.returncode, 0)
        checks.equal(what + ": stderr", done.stderr, b"")
        locations = []
        if os.path.exists(heads):
            with open(heads, "rb") as f:
                locations = [line[len(b"location: "):].rstrip(b"\r\n")
                             for line in f.read().split(b"\n")
                             if line.lower().startswith(b"location: ")]
        checks.equal(what + ": Location", locations, [location.encode("utf-8")])
        checks.equal(what + ": status, redirects, URL",
                     same_case_escapes(done.stdout.decode("utf-8", "replace")),
                     "200 1 " + harness.BASE + final)
        got = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                got = f.read()
        checks.equal(what + ": body", got, content(name))


def check_node_fetch(work, checks):
    done = harness.run(["node", os.path.join(harness.HERE, "fetch_follow.mjs"), harness.BASE,
                        json.dumps([path for path, _, _, _ in CASES])], timeout=120, cwd=work)
    checks.equal("node fetch: exit status", done.returncode, 0)
    try:
        report = json.loads(done.stdout.decode("utf-8"))
    except ValueError:
        checks.true("node fetch: report", False, done.stderr.decode("utf-8", "replace"))
        return
    for (path, location, final, name), entry in zip(CASES, report):
        what = "node fetch %s" % path
        checks.equal(what + ": error", entry.get("error"), None)
        checks.equal(what + ": first status", entry.get("firstStatus"), 301)
        # Header values reach JavaScript one byte per character.
        checks.equal(what + ": Location", entry.get("location"),
                     location.encode("utf-8").decode("latin-1"))
        checks.equal(what + ": final status", entry.get("status"), 200)
        checks.equal(what + ": final URL", entry.get("url"), harness.BASE + final)
        checks.equal(what + ": body", base64.b64decode(entry.get("body") or ""), content(name))
    checks.equal("node fetch: every case reported", len(report), len(CASES))


def body(binary, work, checks):
    src = os.path.join(work, "src")
    build_tree(src)
    with harness.Server(binary, src, checks):
        check_curl(work, checks)
        check_node_fetch(work, checks)


if __name__ == "__main__":
    harness.scenario_main("redirect_names", body)
