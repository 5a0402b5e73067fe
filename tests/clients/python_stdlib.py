#!/usr/bin/env python3
"""Python's http.client and urllib: connection reuse, pipelining, conditional
requests and redirects.

http.client keeps one connection for hundreds of mixed requests and must
never have to reconnect, also with sixteen such connections busy at once;
pipelined requests written in one go are answered in order and read back
with http.client's own reply parser; conditional headers give 304, 412, 206
or 200 as the validators say; urllib follows the server's 301 and 307
redirects to the right file.
"""

import email.utils
import hashlib
import http.client
import io
import os
import socket
import threading
import urllib.error
import urllib.request

import harness

MTIME = 1_620_284_889  # Thu, 06 May 2021 07:08:09 GMT
DATA_SIZE = 200_000


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def build_tree(root):
    data = harness.deterministic_bytes(DATA_SIZE, "python")
    files = {
        "notes.txt": b"line one\nline two\n",
        "data.bin": data,
        "docs/readme.txt": b"docs readme\n",
        "site/index.html": b"<!doctype html><title>site</title>\n",
        "site/style.css": b"body { color: black }\n",
        "dir with space/f.txt": b"spaced\n",
        "\u00fcn\u00ef/f.txt": "non-ascii directory\n".encode(),
        "a/b/deep.txt": b"deep\n",
    }
    for rel, content in files.items():
        harness.write_file(root, rel, content)
    for i in range(60):
        harness.write_file(root, "many/entry-%03d.txt" % i, "entry %d\n" % i)
    for rel in ("notes.txt", "data.bin", "docs", "many"):
        os.utime(os.path.join(root, rel), (MTIME, MTIME))
    return files


def check_keep_alive(files, checks):
    """Hundreds of mixed requests over one http.client connection."""
    data = files["data.bin"]
    # (method, path, headers, status, body or None when not compared)
    mix = [
        ("GET", "/notes.txt", {}, 200, files["notes.txt"]),
        ("HEAD", "/data.bin", {}, 200, b""),
        ("GET", "/data.bin", {"Range": "bytes=1000-1999"}, 206, data[1000:2000]),
        ("GET", "/many/", {}, 200, None),
        ("HEAD", "/many/", {}, 200, b""),
        ("GET", "/missing.txt", {}, 404, b"404 page not found\n"),
        ("GET", "/docs", {}, 301, b""),
        ("GET", "/notes.txt", {"If-Modified-Since": http_date(MTIME)}, 304, b""),
        ("GET", "/notes.txt", {"If-Unmodified-Since": http_date(MTIME - 60)}, 412, b""),
        ("GET", "/data.bin", {"Range": "bytes=9999999-"}, 416, None),
        ("GET", "/a/../notes.txt", {}, 307, None),
        ("POST", "/notes.txt", {"Content-Length": "5"}, 200, files["notes.txt"]),
        ("GET", "/data.bin", {}, 200, data),
        ("OPTIONS", "*", {}, 200, b""),
    ]
    conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=30)
    conn.connect()
    first_sock = conn.sock
    local = conn.sock.getsockname()
    rounds = 25
    bad = []
    for round_no in range(rounds):
        for method, path, headers, status, want in mix:
            body = b"hello" if method == "POST" else None
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            got = resp.read()
            where = "%s %s %s (round %d)" % (method, path, headers, round_no)
            if resp.status != status:
                bad.append("%s: status %d, want %d" % (where, resp.status, status))
            if want is not None and got != want:
                bad.append("%s: %d body bytes differ" % (where, len(got)))
            if resp.will_close:
                bad.append("%s: the reply closes the connection" % where)
            if conn.sock is not first_sock:
                bad.append("%s: http.client had to reconnect" % where)
                first_sock = conn.sock
    checks.equal("keep-alive: %d requests over one connection without a fault"
                 % (rounds * len(mix)), bad[:10], [])
    checks.equal("keep-alive: same local address at the end", conn.sock.getsockname(), local)
    conn.close()


def check_concurrent_connections(files, checks):
    """Sixteen http.client connections at once, each reused for its own
    stream of requests, interleaved by the threads."""
    data = files["data.bin"]
    plan = [("/data.bin", {}, 200, data),
            ("/notes.txt", {}, 200, files["notes.txt"]),
            ("/data.bin", {"Range": "bytes=-4096"}, 206, data[-4096:]),
            ("/many/", {}, 200, None)]
    threads_n, per_thread = 16, 40
    faults = []
    lock = threading.Lock()

    def worker(index):
        conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=60)
        try:
            conn.connect()
            sock = conn.sock
            for i in range(per_thread):
                path, headers, status, want = plan[(index + i) % len(plan)]
                conn.request("GET", path, headers=headers)
                resp = conn.getresponse()
                got = resp.read()
                if resp.status != status or (want is not None and got != want) \
                        or conn.sock is not sock:
                    with lock:
                        faults.append("thread %d request %d %s: status %d, %d bytes, same "
                                      "connection %s" % (index, i, path, resp.status, len(got),
                                                         conn.sock is sock))
        except (OSError, http.client.HTTPException) as e:
            with lock:
                faults.append("thread %d: %r" % (index, e))
        finally:
            conn.close()

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads_n)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(120)
    checks.equal("concurrent: %d connections x %d requests without a fault"
                 % (threads_n, per_thread), faults[:10], [])
    checks.true("concurrent: all threads finished", not any(t.is_alive() for t in workers))


class _KeptReader(io.BufferedReader):
    """One buffered reader shared by consecutive replies: http.client closes
    a reply's file at its end, which must not lose the bytes read ahead."""

    def close(self):
        pass


class _SharedSocket:
    def __init__(self, reader):
        self.reader = reader

    def makefile(self, *_args, **_kwargs):
        return self.reader


def check_pipelining(files, checks):
    """Requests written back to back before any reply is read."""
    data = files["data.bin"]
    # (method, path, extra header lines, status, body)
    requests = [
        ("GET", "/notes.txt", "", 200, files["notes.txt"]),
        ("HEAD", "/many/", "", 200, b""),
        ("GET", "/data.bin", "Range: bytes=0-9,100-109\r\n", 206, None),
        ("GET", "/missing", "", 404, b"404 page not found\n"),
        ("GET", "/many/", "", 200, None),
        ("GET", "/data.bin", "", 200, data),
        ("HEAD", "/data.bin", "", 200, b""),
        ("GET", "/docs", "", 301, b""),
        ("GET", "/notes.txt", "If-Modified-Since: %s\r\n" % http_date(MTIME), 304, b""),
        ("GET", "/data.bin", "Range: bytes=-5\r\n", 206, data[-5:]),
        ("GET", "/notes.txt", "Connection: close\r\n", 200, files["notes.txt"]),
    ]
    wire = "".join("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                   % (method, path, harness.PORT, extra)
                   for method, path, extra, _, _ in requests).encode()
    sock = socket.create_connection(("127.0.0.1", harness.PORT), timeout=30)
    sock.sendall(wire)
    reader = _KeptReader(socket.SocketIO(sock, "rb"))
    shared = _SharedSocket(reader)
    listing = None
    for index, (method, path, extra, status, want) in enumerate(requests):
        resp = http.client.HTTPResponse(shared, method=method)
        resp.begin()
        got = resp.read()
        what = "pipelined %d %s %s" % (index, method, path)
        checks.equal(what + ": status", resp.status, status)
        if want is not None:
            checks.true(what + ": body", got == want, "%d bytes, want %d" % (len(got), len(want)))
        if method == "GET" and path == "/many/":
            listing = got
        if path == "/data.bin" and resp.status == 206 and "," in extra:
            checks.true(what + ": multipart reply",
                        resp.getheader("Content-Type", "").startswith(
                            "multipart/byteranges; boundary="))
            checks.equal(what + ": Content-Length", resp.getheader("Content-Length"),
                         str(len(got)))
    checks.true("pipelined listing is the 60-entry page",
                listing is not None and listing.count(b"<a href=") == 60)
    checks.equal("pipelined: the server closes after Connection: close", reader.read(), b"")
    sock.close()


def check_conditional(checks):
    # (name, method, path, headers, status, whether a body is sent)
    cases = [
        ("IMS equal", "GET", "/notes.txt", {"If-Modified-Since": http_date(MTIME)}, 304, False),
        ("IMS a second earlier", "GET", "/notes.txt",
         {"If-Modified-Since": http_date(MTIME - 1)}, 200, True),
        ("IMS in the future", "GET", "/notes.txt",
         {"If-Modified-Since": http_date(MTIME + 10 ** 7)}, 304, False),
        ("IMS in RFC 850 form", "GET", "/notes.txt",
         {"If-Modified-Since": "Thursday, 06-May-21 07:08:09 GMT"}, 304, False),
        ("IMS in asctime form", "GET", "/notes.txt",
         {"If-Modified-Since": "Thu May  6 07:08:09 2021"}, 304, False),
        ("IMS not a date", "GET", "/notes.txt", {"If-Modified-Since": "yesterday"}, 200, True),
        ("IMS on HEAD", "HEAD", "/notes.txt", {"If-Modified-Since": http_date(MTIME)}, 304, False),
        ("IMS on POST is ignored", "POST", "/notes.txt",
         {"If-Modified-Since": http_date(MTIME)}, 200, True),
        ("INM star on GET", "GET", "/notes.txt", {"If-None-Match": "*"}, 304, False),
        ("INM star on POST", "POST", "/notes.txt", {"If-None-Match": "*"}, 412, False),
        ("INM tag skips IMS", "GET", "/notes.txt",
         {"If-None-Match": '"abc"', "If-Modified-Since": http_date(MTIME)}, 200, True),
        ("If-Match star", "GET", "/notes.txt", {"If-Match": "*"}, 200, True),
        ("If-Match tag", "GET", "/notes.txt", {"If-Match": '"abc"'}, 412, False),
        ("IUS earlier", "GET", "/notes.txt",
         {"If-Unmodified-Since": http_date(MTIME - 1)}, 412, False),
        ("IUS equal", "GET", "/notes.txt", {"If-Unmodified-Since": http_date(MTIME)}, 200, True),
        ("If-Range date equal", "GET", "/data.bin",
         {"Range": "bytes=0-9", "If-Range": http_date(MTIME)}, 206, True),
        ("If-Range date off", "GET", "/data.bin",
         {"Range": "bytes=0-9", "If-Range": http_date(MTIME + 1)}, 200, True),
        ("If-Range tag", "GET", "/data.bin",
         {"Range": "bytes=0-9", "If-Range": '"abc"'}, 200, True),
        ("listing IMS equal", "GET", "/docs/", {"If-Modified-Since": http_date(MTIME)}, 304, False),
        ("listing IMS earlier", "GET", "/docs/",
         {"If-Modified-Since": http_date(MTIME - 1)}, 200, True),
        ("listing ignores INM", "GET", "/docs/", {"If-None-Match": "*"}, 200, True),
    ]
    conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=30)
    for name, method, path, headers, status, has_body in cases:
        conn.request(method, path, headers=headers)
        resp = conn.getresponse()
        got = resp.read()
        checks.equal("conditional %s: status" % name, resp.status, status)
        checks.equal("conditional %s: body sent" % name, bool(got), has_body and method != "HEAD")
        if status in (304, 412):
            # A listing's 304 is decided before its Last-Modified is set.
            checks.equal("conditional %s: Last-Modified" % name, resp.getheader("Last-Modified"),
                         None if path.endswith("/") else http_date(MTIME))
        if status == 206:
            checks.equal("conditional %s: Content-Range" % name,
                         resp.getheader("Content-Range"), "bytes 0-9/%d" % DATA_SIZE)
        if status == 200 and path == "/data.bin":
            checks.equal("conditional %s: whole file" % name, len(got), DATA_SIZE)
    conn.close()

    # urllib reports a 304 as an HTTPError with the code.
    request = urllib.request.Request(harness.BASE + "/notes.txt",
                                     headers={"If-Modified-Since": http_date(MTIME)})
    try:
        urllib.request.urlopen(request, timeout=30).read()
        code = 200
    except urllib.error.HTTPError as e:
        code = e.code
    checks.equal("urllib conditional GET: 304", code, 304)


class RecordingRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects like the stock handler and records each hop."""

    def __init__(self):
        self.hops = []

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        self.hops.append((code, headers.get("Location")))
        return super().redirect_request(req, fp, code, msg, headers, newurl)

    http_error_307 = urllib.request.HTTPRedirectHandler.http_error_302


def check_redirects(files, checks):
    listing = None
    # (request path, [(code, Location)], final path, body or None for a
    # listing of the named entries)
    cases = [
        ("/docs", [(301, "docs/")], "/docs/", ["readme.txt"]),
        ("/docs?x=1&y=2", [(301, "docs/?x=1&y=2")], "/docs/?x=1&y=2", ["readme.txt"]),
        ("/docs/index.html", [(301, "./")], "/docs/", ["readme.txt"]),
        ("/site/index.html", [(301, "./")], "/site/", files["site/index.html"]),
        ("/site", [(301, "site/")], "/site/", files["site/index.html"]),
        ("/notes.txt/", [(301, "../notes.txt")], "/notes.txt", files["notes.txt"]),
        ("/docs/./../notes.txt", [(307, "/notes.txt")], "/notes.txt", files["notes.txt"]),
        ("//notes.txt", [(307, "/notes.txt")], "/notes.txt", files["notes.txt"]),
        ("/a/../notes.txt?v=1", [(307, "/notes.txt?v=1")], "/notes.txt?v=1", files["notes.txt"]),
        ("/x/../docs", [(307, "/docs"), (301, "docs/")], "/docs/", ["readme.txt"]),
        ("/a//b/./deep.txt", [(307, "/a/b/deep.txt")], "/a/b/deep.txt", files["a/b/deep.txt"]),
        ("/dir%20with%20space", [(301, "dir with space/")], "/dir%20with%20space/", ["f.txt"]),
        # The Location holds the raw UTF-8 bytes of the name; http.client
        # reads header bytes as Latin-1 and urllib percent-encodes them as
        # such, which restores the bytes.
        ("/%C3%BCn%C3%AF", [(301, "\u00fcn\u00ef/".encode().decode("latin-1"))],
         "/%C3%BCn%C3%AF/", ["f.txt"]),
    ]
    for path, hops, final, want in cases:
        handler = RecordingRedirects()
        opener = urllib.request.build_opener(handler)
        what = "redirect %s" % path
        try:
            resp = opener.open(harness.BASE + path, timeout=30)
            got = resp.read()
            status, url = resp.status, resp.geturl()
        except urllib.error.HTTPError as e:
            got, status, url = e.read(), e.code, e.geturl()
        checks.equal(what + ": hops", handler.hops, hops)
        checks.equal(what + ": final status", status, 200)
        checks.equal(what + ": final URL", url, harness.BASE + final)
        if isinstance(want, list):
            links = [line.split('"')[1] for line in got.decode().splitlines()
                     if line.startswith("<a href=")]
            checks.equal(what + ": listing links", links, want)
        else:
            checks.equal(what + ": body", got, want)

    # HEAD through a 307, followed by hand (urllib turns a redirected HEAD
    # into a GET): the redirect carries no body and no length, and the
    # connection stays usable for the request to the Location.
    conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=30)
    conn.request("HEAD", "/a/../data.bin")
    resp = conn.getresponse()
    checks.equal("HEAD redirect: status", resp.status, 307)
    checks.equal("HEAD redirect: Location", resp.getheader("Location"), "/data.bin")
    checks.equal("HEAD redirect: no Content-Length", resp.getheader("Content-Length"), None)
    checks.equal("HEAD redirect: no body", resp.read(), b"")
    conn.request("HEAD", resp.getheader("Location") or "/")
    resp = conn.getresponse()
    checks.equal("HEAD after the redirect: status", resp.status, 200)
    checks.equal("HEAD after the redirect: Content-Length", resp.getheader("Content-Length"),
                 str(DATA_SIZE))
    checks.equal("HEAD after the redirect: no body", resp.read(), b"")
    conn.close()

    # Many downloads through urllib, checked by digest.
    for rel in ("data.bin", "notes.txt", "site/style.css", "a/b/deep.txt"):
        got = urllib.request.urlopen(harness.BASE + "/" + urllib.request.quote(rel),
                                     timeout=30).read()
        checks.equal("urllib GET %s: sha256" % rel, hashlib.sha256(got).hexdigest(),
                     hashlib.sha256(files[rel]).hexdigest())


def body(binary, work, checks):
    src = os.path.join(work, "src")
    files = build_tree(src)
    with harness.Server(binary, src, checks):
        check_keep_alive(files, checks)
        check_concurrent_connections(files, checks)
        check_pipelining(files, checks)
        check_conditional(checks)
        check_redirects(files, checks)


if __name__ == "__main__":
    harness.scenario_main("python_stdlib", body)
