#!/usr/bin/env python3
"""Chromium: browsing the generated listing pages.

Headless Chromium opens the root listing, clicks into a subdirectory and on
to a file, goes back twice, follows every file link of the root listing and
types a directory URL without its slash. The links must read as the entry
names in byte order, lead to the right bytes, and the screenshot must show
one line of text per entry.
"""

import base64
import os

import harness

ROOT_FILES = {
    "hello.txt": "Hello from the root\n",
    "a b.txt": "a space\n",
    "q?.txt": "question mark\n",
    "50%.txt": "percent\n",
    "Tom & Jerry's.txt": "ampersand and apostrophe\n",
    "#hash": "a leading hash\n",
    "a:b.txt": "colon\n",
    "\u00fcn\u00ef.txt": "non-ascii\n",
    ".hidden": "leading dot\n",
    "sub dir/inner \u00fc.txt": "inside the subdirectory\n",
    "sub dir/deeper/x.txt": "deeper\n",
    "sub dir/<b>not bold</b>": "angle brackets\n",
}
SUBDIR = "sub dir"
FILE_IN_SUBDIR = "inner \u00fc.txt"


def listing_of(root, rel):
    """The link texts a listing of `rel` shows: names in byte order, with a
    slash after directories."""
    path = os.path.join(root, rel)
    names = sorted(os.listdir(os.fsencode(path)))
    return [n.decode() + ("/" if os.path.isdir(os.path.join(os.fsencode(path), n)) else "")
            for n in names]


def body(binary, work, checks):
    src = os.path.join(work, "src")
    out = os.path.join(work, "out")
    os.makedirs(out)
    for rel, text in ROOT_FILES.items():
        harness.write_file(src, rel, text)
    root_names = listing_of(src, "")
    sub_names = listing_of(src, SUBDIR)

    with harness.Server(binary, src, checks):
        report = harness.run_chromium("listing", out, {
            "subdirText": SUBDIR + "/",
            "fileText": FILE_IN_SUBDIR,
            "noSlashPath": "/sub%20dir",
        })
    harness.check_browser_health(checks, report, "listing")
    steps = {s["name"]: s for s in report.get("steps", [])}
    texts = lambda name: [link["text"] for link in steps.get(name, {}).get("links", [])]

    root = steps.get("root", {})
    checks.equal("root: status", root.get("status"), 200)
    checks.equal("root: Content-Type", root.get("contentType"), "text/html; charset=utf-8")
    checks.equal("root: link texts in byte order", texts("root"), root_names)
    checks.equal("subdirectory: URL", steps.get("subdirectory", {}).get("url"),
                 harness.BASE + "/sub%20dir/")
    checks.equal("subdirectory: link texts", texts("subdirectory"), sub_names)

    f = steps.get("file", {})
    want = ROOT_FILES[SUBDIR + "/" + FILE_IN_SUBDIR]
    checks.equal("file: URL", f.get("url"), harness.BASE + "/sub%20dir/inner%20%C3%BC.txt")
    checks.equal("file: status", f.get("status"), 200)
    checks.equal("file: Content-Type", f.get("contentType"), "text/plain; charset=utf-8")
    checks.equal("file: bytes", base64.b64decode(f.get("bytes", "")), want.encode())
    checks.equal("file: shown text", f.get("text"), want)
    checks.equal("back: the subdirectory listing again", texts("back"), sub_names)
    checks.equal("back again: the root listing", texts("parent"), root_names)

    # Every file link of the root listing leads to that file's bytes.
    followed = {}
    for entry in report.get("files", []):
        followed[entry["href"]] = entry
    root_links = steps.get("root", {}).get("links", [])
    for link in root_links:
        if link["text"].endswith("/"):
            continue
        entry = followed.get(link["href"], {})
        checks.equal("link %r: status" % link["text"], entry.get("status"), 200)
        checks.equal("link %r: bytes" % link["text"], base64.b64decode(entry.get("bytes", "")),
                     ROOT_FILES.get(link["text"], "").encode())
        checks.true("link %r stays below the root" % link["text"],
                    entry.get("url", "").startswith(harness.BASE + "/"), entry.get("url", ""))

    no_slash = steps.get("no slash", {})
    checks.equal("directory without slash: redirected from", no_slash.get("redirectedFrom"),
                 harness.BASE + "/sub%20dir")
    checks.equal("directory without slash: final URL", no_slash.get("url"),
                 harness.BASE + "/sub%20dir/")
    checks.equal("directory without slash: listing", texts("no slash"), sub_names)

    # The screenshots show the listings: one line of text per entry, each
    # starting at the page's left margin.
    for shot, names in (("root.png", root_names), ("subdirectory.png", sub_names)):
        path = os.path.join(out, shot)
        if not checks.true(shot + " taken", os.path.exists(path)):
            continue
        width, height, rows = harness.read_png(path)
        checks.equal(shot + ": size", (width, height), (800, 600))
        bands = harness.text_bands(rows)
        checks.equal(shot + ": lines of text", len(bands), len(names))
        checks.true(shot + ": text starts at the left margin",
                    all(4 <= b[2] <= 16 for b in bands), repr(bands))
    if checks.failures:
        print("screenshots and report left in", out)


if __name__ == "__main__":
    harness.scenario_main("chromium_listing", body)
