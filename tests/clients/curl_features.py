#!/usr/bin/env python3
"""curl: ranges, resume, conditional GET, HTTP/1.0, HEAD and connection reuse.

Every case runs the curl command line a person would type and checks the
status, the headers curl saw and the bytes it saved. Multi-range replies are
parsed with Python's email package, a standard MIME parser.
"""

import calendar
import email.parser
import email.policy
import os
import re

import harness

SIZE = 1_000_000
# A fixed modification time, so the dates in the replies are known.
MTIME = calendar.timegm((2021, 5, 6, 7, 8, 9))
MTIME_HTTP = "Thu, 06 May 2021 07:08:09 GMT"


def build_tree(root):
    data = harness.deterministic_bytes(SIZE, "curl")
    harness.write_file(root, "data.bin", data)
    harness.write_file(root, "notes.txt", "line one\nline two\n")
    # Enough entries for a listing page of more than 2048 bytes, which goes
    # out chunked on HTTP/1.1 and until the close on HTTP/1.0.
    for i in range(80):
        harness.write_file(root, "many/entry-%03d.txt" % i, "entry %d\n" % i)
    for rel in ("data.bin", "notes.txt"):
        os.utime(os.path.join(root, rel), (MTIME, MTIME))
    return data


class Reply:
    def __init__(self, status, headers, body, stderr, write_out):
        self.status = status          # the status line, e.g. "HTTP/1.1 200 OK"
        self.headers = headers        # [(name, value)] in order
        self.body = body
        self.stderr = stderr
        self.write_out = write_out    # what -w printed

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def names(self):
        return [n for n, _ in self.headers]


def parse_heads(raw):
    """Splits a -D dump into [(status line, [(name, value)])]."""
    heads = []
    for block in raw.decode("latin-1").split("\r\n\r\n"):
        lines = [line for line in block.split("\r\n") if line]
        if not lines:
            continue
        heads.append((lines[0], [tuple(x.strip() for x in line.split(":", 1))
                                 for line in lines[1:]]))
    return heads


def curl(work, args, url_path="/data.bin", write_out="%{http_code}", body=True):
    """Runs curl once for one URL and returns the Reply of its last head."""
    head_file = os.path.join(work, "head.txt")
    body_file = os.path.join(work, "body.bin")
    for path in (head_file, body_file):
        if os.path.exists(path):
            os.remove(path)
    argv = ["curl", "-sS", "-D", head_file, "-w", write_out] + args
    if body:
        argv += ["-o", body_file]
    argv.append(harness.BASE + url_path)
    done = harness.run(argv, timeout=60, cwd=work)
    with open(head_file, "rb") as f:
        heads = parse_heads(f.read())
    status, headers = heads[-1] if heads else ("", [])
    data = b""
    if body and os.path.exists(body_file):
        with open(body_file, "rb") as f:
            data = f.read()
    return Reply(status, headers, data, done.stderr.decode("utf-8", "replace"),
                 done.stdout.decode("utf-8", "replace")), done.returncode


# --range value, then the expected (first, last) byte offsets of each part
# for a 1,000,000-byte file; one part means a single-range reply.
RANGE_CASES = [
    ("first 100 bytes", "0-99", [(0, 99)]),
    ("open end", "999000-", [(999000, 999999)]),
    ("suffix", "-1000", [(999000, 999999)]),
    ("end past the size", "999990-2000000", [(999990, 999999)]),
    ("middle", "123456-234567", [(123456, 234567)]),
    ("three parts", "0-99,200-299,-50", [(0, 99), (200, 299), (999950, 999999)]),
    ("parts in reverse order", "900000-900009,0-9", [(900000, 900009), (0, 9)]),
    ("overlapping parts", "10-19,15-24", [(10, 19), (15, 24)]),
    ("the same part twice", "500-599,500-599", [(500, 599), (500, 599)]),
]


def check_ranges(work, data, checks):
    for name, value, parts in RANGE_CASES:
        reply, code = curl(work, ["--range", value])
        what = "range %s (%s)" % (name, value)
        checks.equal(what + ": curl exit status", code, 0)
        checks.equal(what + ": status", reply.status, "HTTP/1.1 206 Partial Content")
        checks.equal(what + ": Accept-Ranges", reply.header("Accept-Ranges"), "bytes")
        checks.equal(what + ": Content-Length is the body's length",
                     reply.header("Content-Length"), str(len(reply.body)))
        if len(parts) == 1:
            first, last = parts[0]
            checks.equal(what + ": Content-Range", reply.header("Content-Range"),
                         "bytes %d-%d/%d" % (first, last, SIZE))
            checks.equal(what + ": Content-Type", reply.header("Content-Type"),
                         "application/octet-stream")
            checks.true(what + ": body bytes", reply.body == data[first:last + 1],
                        "%d bytes differ from the file's" % len(reply.body))
            continue
        content_type = reply.header("Content-Type") or ""
        checks.true(what + ": multipart Content-Type",
                    re.fullmatch(r"multipart/byteranges; boundary=[0-9a-f]{60}", content_type),
                    content_type)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + reply.body)
        checks.true(what + ": parses as multipart", message.is_multipart())
        checks.equal(what + ": MIME defects", [str(d) for d in message.defects], [])
        got = list(message.iter_parts()) if message.is_multipart() else []
        checks.equal(what + ": number of parts", len(got), len(parts))
        for index, (part, (first, last)) in enumerate(zip(got, parts)):
            checks.equal("%s: part %d Content-Range" % (what, index), part["Content-Range"],
                         "bytes %d-%d/%d" % (first, last, SIZE))
            checks.equal("%s: part %d Content-Type" % (what, index), part.get_content_type(),
                         "application/octet-stream")
            payload = part.get_payload(decode=True)
            checks.true("%s: part %d bytes" % (what, index), payload == data[first:last + 1],
                        "got %d bytes" % len(payload or b""))

    # A text file: the parts carry the file's own media type.
    reply, _ = curl(work, ["--range", "0-3,9-12"], "/notes.txt")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + (reply.header("Content-Type") or "").encode() + b"\r\n\r\n" +
        reply.body)
    got = [(p.get_content_type(), p.get_content_charset(), p["Content-Range"],
            p.get_payload(decode=True))
           for p in message.iter_parts()] if message.is_multipart() else []
    checks.equal("text ranges: parts", got,
                 [("text/plain", "utf-8", "bytes 0-3/18", b"line"),
                  ("text/plain", "utf-8", "bytes 9-12/18", b"line")])

    # A range that lies past the end: 416, and curl keeps the error text.
    reply, _ = curl(work, ["--range", "2000000-"])
    checks.equal("range past the end: status", reply.status,
                 "HTTP/1.1 416 Requested Range Not Satisfiable")
    checks.equal("range past the end: Content-Range", reply.header("Content-Range"),
                 "bytes */%d" % SIZE)
    checks.equal("range past the end: body", reply.body, b"invalid range: failed to overlap\n")


def check_resume(work, data, checks):
    # Half a download, resumed with -C -: curl asks for the rest and appends.
    for have in (0, 1, 300_000, SIZE - 1):
        out = os.path.join(work, "resumed.bin")
        with open(out, "wb") as f:
            f.write(data[:have])
        done = harness.run(["curl", "-sS", "-v", "-C", "-", "-o", out,
                            "-w", "%{http_code}", harness.BASE + "/data.bin"],
                           timeout=60, cwd=work)
        log = done.stderr.decode("utf-8", "replace")
        what = "resume from %d" % have
        checks.equal(what + ": curl exit status", done.returncode, 0)
        if have:
            checks.true(what + ": asked for the rest", ("> Range: bytes=%d-\r\n" % have) in log)
            checks.equal(what + ": status", done.stdout, b"206")
        else:
            checks.equal(what + ": status", done.stdout, b"200")
        checks.equal(what + ": sha256", harness.sha256_file(out),
                     harness.sha256_file(os.path.join(work, "src", "data.bin")))


def check_conditional(work, checks):
    ref = os.path.join(work, "reference")
    harness.write_file(work, "reference", "")
    # -z FILE sends If-Modified-Since with the file's time; -z -FILE sends
    # If-Unmodified-Since. (reference time offset, -z prefix, status)
    cases = [
        ("same time as the file", 0, "", "304"),
        ("an hour before the file", -3600, "", "200"),
        ("a second before the file", -1, "", "200"),
        ("a day after the file", 86400, "", "304"),
        ("unmodified since an hour before", -3600, "-", "412"),
        ("unmodified since an hour after", 3600, "-", "200"),
    ]
    for name, offset, prefix, want in cases:
        os.utime(ref, (MTIME + offset, MTIME + offset))
        reply, code = curl(work, ["-z", prefix + ref])
        what = "-z %s" % name
        checks.equal(what + ": curl exit status", code, 0)
        checks.equal(what + ": status", reply.status.split(" ")[1:2], [want])
        checks.equal(what + ": status curl reports", reply.write_out, want)
        checks.equal(what + ": Last-Modified", reply.header("Last-Modified"), MTIME_HTTP)
        if want == "200":
            checks.equal(what + ": body length", len(reply.body), SIZE)
        else:
            checks.equal(what + ": no body", reply.body, b"")
            checks.equal(what + ": no Content-Type", reply.header("Content-Type"), None)
        if want == "304":
            checks.equal(what + ": 304 has no Content-Length", reply.header("Content-Length"), None)
    # A date on the command line, as a person would type it.
    # curl also applies the condition to the reply's Last-Modified itself
    # and reports a 304 of its own then, so the server's own status line is
    # what counts.
    reply, _ = curl(work, ["-z", MTIME_HTTP])
    checks.equal("-z with the Last-Modified date: status", reply.status,
                 "HTTP/1.1 304 Not Modified")
    reply, _ = curl(work, ["-z", "2021-05-06 07:08:08 GMT"])
    checks.equal("-z with a date a second earlier: status", reply.status, "HTTP/1.1 200 OK")


def check_http10(work, checks):
    reply, code = curl(work, ["-0"], "/notes.txt")
    checks.equal("-0: curl exit status", code, 0)
    checks.equal("-0: status line", reply.status, "HTTP/1.0 200 OK")
    checks.equal("-0: body", reply.body, b"line one\nline two\n")
    checks.equal("-0: no Connection header", reply.header("Connection"), None)
    checks.equal("-0: Content-Length", reply.header("Content-Length"), "18")

    # The large listing has no length on HTTP/1.0: it ends with the
    # connection, and must be the same page as on HTTP/1.1 (chunked there).
    one_one, _ = curl(work, [], "/many/")
    checks.equal("listing on HTTP/1.1: chunked", one_one.header("Transfer-Encoding"), "chunked")
    one_zero, code = curl(work, ["-0"], "/many/")
    checks.equal("listing on HTTP/1.0: curl exit status", code, 0)
    checks.equal("listing on HTTP/1.0: status line", one_zero.status, "HTTP/1.0 200 OK")
    checks.equal("listing on HTTP/1.0: no Content-Length", one_zero.header("Content-Length"), None)
    checks.equal("listing on HTTP/1.0: no Transfer-Encoding",
                 one_zero.header("Transfer-Encoding"), None)
    checks.true("listing on HTTP/1.0: same page as on HTTP/1.1",
                one_zero.body == one_one.body and len(one_one.body) > 2048,
                "%d vs %d bytes" % (len(one_zero.body), len(one_one.body)))
    checks.equal("listing: 80 links", one_one.body.count(b"<a href="), 80)

    # HTTP/1.0 closes after each reply, unless the request asks for keep-alive.
    urls = [harness.BASE + "/notes.txt"] * 3
    for name, extra, connects, connection in (
            ("plain", [], ["1", "1", "1"], None),
            ("keep-alive", ["-H", "Connection: keep-alive"], ["1", "0", "0"], "keep-alive")):
        argv = ["curl", "-sS", "-0", "-D", "-", "-o", "/dev/null", "-o", "/dev/null",
                "-o", "/dev/null", "-w", "connects=%{num_connects}\n"] + extra + urls
        done = harness.run(argv, timeout=60)
        text = done.stdout.decode("latin-1")
        checks.equal("-0 %s: connections per request" % name,
                     re.findall(r"connects=(\d+)", text), connects)
        checks.equal("-0 %s: Connection headers" % name,
                     re.findall(r"(?im)^Connection: *([^\r\n]*)", text),
                     [connection] * 3 if connection else [])


def check_head(work, checks):
    get, _ = curl(work, [], "/data.bin")
    head, code = curl(work, ["-I"], "/data.bin", body=False)
    checks.equal("-I: curl exit status", code, 0)
    checks.equal("-I: status", head.status, "HTTP/1.1 200 OK")
    for name in ("Accept-Ranges", "Content-Length", "Content-Type", "Last-Modified"):
        checks.equal("-I: %s as for GET" % name, head.header(name), get.header(name))
    checks.equal("-I: header names as for GET", head.names(), get.names())
    checks.equal("-I: Content-Length is the size", head.header("Content-Length"), str(SIZE))
    # HEAD then GET on one connection: the HEAD reply had no body, so the
    # GET's reply is read correctly after it.
    done = harness.run(["curl", "-sS", "-I", harness.BASE + "/notes.txt",
                        "--next", "-sS", "-w", "\nconnects=%{num_connects}",
                        harness.BASE + "/notes.txt"], timeout=60)
    text = done.stdout.decode("latin-1")
    checks.true("-I then GET: the GET's body follows", text.endswith(
        "\r\n\r\nline one\nline two\n\nconnects=0"), text[-200:])
    head, _ = curl(work, ["-I"], "/many/", body=False)
    checks.equal("-I on a large listing: no Content-Length", head.header("Content-Length"), None)
    checks.equal("-I on a large listing: no Transfer-Encoding",
                 head.header("Transfer-Encoding"), None)


def check_reuse(work, data, checks):
    # One curl run, many URLs: all over the first connection, whatever the
    # reply: files, a 404, a redirect (not followed), a chunked listing, a
    # range, a 304 and a 416.
    urls = [
        ("/notes.txt", [], "200", b"line one\nline two\n"),
        ("/missing", [], "404", b"404 page not found\n"),
        ("/many", [], "301", b""),
        ("/many/", [], "200", None),
        ("/data.bin", ["-r", "10-19"], "206", data[10:20]),
        ("/data.bin", ["-H", "If-Modified-Since: " + MTIME_HTTP], "304", b""),
        ("/data.bin", ["-r", "5000000-"], "416", b"invalid range: failed to overlap\n"),
        ("/a/./b/../../data.bin", ["--path-as-is"], "307", None),
        ("/data.bin", [], "200", data),
    ] * 3
    argv = ["curl", "-sS"]
    outs = []
    for index, (path, extra, _, _) in enumerate(urls):
        out = os.path.join(work, "reuse-%d" % index)
        outs.append(out)
        if index:
            argv.append("--next")
        argv += ["-sS", "-o", out, "-w", "%{http_code} %{num_connects}\n"] + extra
        argv.append(harness.BASE + path)
    done = harness.run(argv, timeout=60)
    checks.equal("reuse: curl exit status", done.returncode, 0)
    lines = done.stdout.decode().splitlines()
    checks.equal("reuse: statuses", [line.split()[0] for line in lines],
                 [status for _, _, status, _ in urls])
    checks.equal("reuse: new connections", [line.split()[1] for line in lines],
                 ["1"] + ["0"] * (len(urls) - 1))
    for out, (path, extra, status, want) in zip(outs, urls):
        if want is None:
            continue
        got = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                got = f.read()
        checks.true("reuse: body of %s %s" % (path, " ".join(extra)), got == want,
                    "%d bytes, want %d" % (len(got), len(want)))


def body(binary, work, checks):
    src = os.path.join(work, "src")
    data = build_tree(src)
    with harness.Server(binary, src, checks):
        check_ranges(work, data, checks)
        check_resume(work, data, checks)
        check_conditional(work, checks)
        check_http10(work, checks)
        check_head(work, checks)
        check_reuse(work, data, checks)


if __name__ == "__main__":
    harness.scenario_main("curl_features", body)
