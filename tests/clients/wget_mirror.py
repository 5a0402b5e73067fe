#!/usr/bin/env python3
"""wget: a recursive mirror through the generated listing pages.

`wget -r -np` starts at / and finds every file only by following the links
of the listing pages, so every name below must survive the server's link
escaping, wget's URL handling and the server's path decoding. The mirror
must hold every file of the source tree byte for byte, plus one saved
listing page (index.html) per directory and nothing else. Then the mirror
is brought up to date with -N (only a changed file is fetched again), and
wget's link checker (--spider -r) must find no broken link.
"""

import os
import re
import urllib.parse

import harness

# Names that need escaping in a URL or in HTML, or that a careless server
# would mistake for something else. No entry is called index.html: a
# directory holding one is answered with that file instead of a listing.
FILES = {
    "plain.txt": "plain\n",
    "with space.txt": "a space\n",
    "two  spaces .txt": "two spaces and a trailing one before the dot\n",
    "q?.txt": "question mark\n",
    "?start": "question mark first\n",
    "hash#tag.txt": "hash\n",
    "#": "a lone hash\n",
    "50%.txt": "percent\n",
    "percent/50%25.txt": "percent that looks escaped\n",
    "percent/%41%zz": "a valid and an invalid escape, literally\n",
    "Tom & Jerry's.txt": "ampersand and apostrophe\n",
    "a&b=c;d.txt": "ampersand equals semicolon\n",
    "a:b.txt": "colon, so the link gets ./ in front\n",
    "c:": "a name that is only a scheme\n",
    "plus+sign,comma$dollar@at~tilde.txt": "unescaped punctuation\n",
    "brackets[1](2){3}.txt": "brackets\n",
    "quote\"lt<gt>.txt": "html specials\n",
    "back\\slash.txt": "a backslash is not a separator\n",
    "caret^grave`bar|.txt": "more specials\n",
    "star*.txt": "a star inside a name\n",
    "*": "a lone star\n",
    ".hidden": "leading dot\n",
    "..double-dot-start": "two leading dots\n",
    "trailing.": "a name ending in a dot\n",
    "ünïcödé.txt": "latin accents\n",
    "日本語.txt": "cjk\n",
    "emoji-😀.txt": "four-byte utf-8\n",
    "empty": "",
    "UPPER.TXT": "case differs from upper.txt\n",
    "upper.txt": "case differs from UPPER.TXT\n",
    "dir with space/inner file.txt": "inside a spaced directory\n",
    "dir with space/deeper?/x#y.txt": "deeper, with ? and #\n",
    "dir with space/deeper?/%2F": "a name that decodes to a slash if unescaped twice\n",
    "c:d/inside colon dir.txt": "a directory whose name has a colon\n",
    ".dotdir/f": "inside a dot directory\n",
    "ünï/dé.txt": "inside a non-ascii directory\n",
    "a/b/c/d/deep.txt": "four levels down\n",
    "a-b": "sorts after the directory a",
}

BINARY_FILES = {
    "random.bin": (100_000, "random"),
    "dir with space/blob.dat": (2_500_001, "blob"),
}


# --no-verbose prints one line per download:
#   DATE TIME URL:http://... [SIZE/TOTAL] -> "LOCAL" [1]
LOG_LINE = re.compile(r'URL:(\S+) \[\d+(?:/\d+)?\] -> "(.*)" \[\d+\]$', re.M)


def build_tree(root):
    for rel, text in FILES.items():
        harness.write_file(root, rel, text)
    for rel, (size, seed) in BINARY_FILES.items():
        harness.write_file(root, rel, harness.deterministic_bytes(size, seed))
    os.makedirs(os.path.join(root, "empty dir"))


def body(binary, work, checks):
    src = os.path.join(work, "src")
    mirror = os.path.join(work, "mirror")
    os.makedirs(src)
    os.makedirs(mirror)
    build_tree(src)
    want = harness.tree_digests(src)

    with harness.Server(binary, src, checks):
        log = mirror_once(checks, work, mirror, [], "mirror")
        check_mirror(checks, src, mirror, want, log)
        if checks.failures:
            print("wget log:\n" + log[-8000:])
            return
        check_update(checks, work, src, mirror)
        check_spider(checks, work, src)


def mirror_once(checks, work, mirror, options, what):
    """Runs wget -r -np from the root; returns its log."""
    # -nH: no host directory. A fixed UTF-8 locale, whatever the caller's.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = harness.run(["wget", "-r", "-np", "-nH", "-l", "inf", "-e", "robots=off",
                        "--no-verbose"] + options + ["-P", mirror, harness.BASE + "/"],
                       timeout=120, env=env, cwd=work)
    checks.equal(what + ": wget exit status", done.returncode, 0)
    return done.stderr.decode("utf-8", "replace")


def check_mirror(checks, src, mirror, want, log):
    """The first mirror: every file, one listing per directory, nothing else."""
    # What wget fetched, from its log: the URL path and the local file.
    fetched = {}
    for m in LOG_LINE.finditer(log):
        url, local = m.group(1), m.group(2)
        checks.true("wget fetched from the server only", url.startswith(harness.BASE + "/"), url)
        path = urllib.parse.unquote_to_bytes(url[len(harness.BASE):])
        fetched[path] = os.fsencode(local)

    # Every file of the tree was fetched under a URL that decodes to its own
    # path and arrived byte for byte. wget's local name is checked apart:
    # wget decodes the escapes of a name once more when it picks the local
    # name (50%2525.txt is saved as 50%.txt), so names with "%" only get the
    # URL check.
    src_dirs = {b"/"}
    for dirpath, dirs, _files in os.walk(os.fsencode(src)):
        for d in dirs:
            rel = os.path.relpath(os.path.join(dirpath, d), os.fsencode(src))
            src_dirs.add(b"/" + rel + b"/")
    for rel in sorted(want):
        name = rel.decode("utf-8", "replace")
        local = fetched.get(b"/" + rel)
        if not checks.true("fetched " + name, local is not None, "no URL for it in the wget log"):
            continue
        checks.equal("bytes of " + name, harness.sha256_file(local), want[rel])
        if b"%" not in rel:
            checks.equal("local name of " + name, os.path.relpath(local, os.fsencode(mirror)), rel)
    for path in sorted(set(fetched) - {b"/" + rel for rel in want}):
        checks.true("fetched only files and directories of the tree", path in src_dirs,
                    "unexpected %r" % path)

    # One listing page per directory, saved as its index.html, and each a
    # generated listing.
    checks.equal("directories listed", sorted(p for p in fetched if p.endswith(b"/")),
                 sorted(src_dirs))
    for path in sorted(src_dirs):
        local = fetched.get(path)
        if local is None:
            continue
        checks.equal("listing of %s saved as index.html" % path.decode("utf-8", "replace"),
                     os.path.relpath(local, os.fsencode(mirror)),
                     os.path.normpath(path[1:] + b"index.html"))
        with open(local, "rb") as f:
            checks.true("saved listing of %s is a listing page"
                        % path.decode("utf-8", "replace"),
                        f.read().startswith(b"<!doctype html>\n"))

    # And nothing else landed in the mirror.
    got = harness.tree_digests(mirror)
    checks.equal("files in the mirror", sorted(got), sorted(os.path.relpath(p, os.fsencode(mirror))
                                                           for p in fetched.values()))


def check_update(checks, work, src, mirror):
    """Keeping the mirror up to date with -N: wget compares the Last-Modified
    and length of a HEAD reply with its copy and fetches only what changed.
    (With If-Modified-Since, wget's default for -N, a 304 for a listing
    stops its recursion: a 304 carries no Content-Type, so wget cannot tell
    that its saved copy is a page to follow.)"""
    update = ["-N", "--no-if-modified-since"]
    log = mirror_once(checks, work, mirror, update, "unchanged update")
    checks.equal("unchanged update: nothing fetched", LOG_LINE.findall(log), [])

    changed = "dir with space/inner file.txt"
    path = os.path.join(src, changed)
    before = os.stat(path).st_mtime
    harness.write_file(src, changed, "changed after the first mirror\n")
    os.utime(path, (before + 5, before + 5))
    log = mirror_once(checks, work, mirror, update, "update")
    fetched = [urllib.parse.unquote(url[len(harness.BASE):]) for url, _ in LOG_LINE.findall(log)]
    checks.equal("update: only the changed file fetched", fetched, ["/" + changed])
    checks.equal("update: the mirror's copy", harness.sha256_file(os.path.join(mirror, changed)),
                 harness.sha256_file(path))
    checks.equal("update: the copy's time is the file's",
                 os.stat(os.path.join(mirror, changed)).st_mtime, int(before + 5))


def check_spider(checks, work, src):
    """wget as a link checker: --spider -r walks every listing and checks
    every link without keeping anything, and must find no broken link."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = harness.run(["wget", "--spider", "-r", "-np", "-nH", "-l", "inf", "-e", "robots=off",
                        "-P", os.path.join(work, "spider"), harness.BASE + "/"],
                       timeout=120, env=env, cwd=work)
    log = done.stderr.decode("utf-8", "replace")
    checks.equal("spider: wget exit status", done.returncode, 0)
    checks.true("spider: no broken links", "Found no broken links." in log, log[-3000:])
    checked = {urllib.parse.unquote_to_bytes(url[len(harness.BASE):])
               for url in re.findall(r"^--[\d-]+ [\d:]+--  (\S+)$", log, re.M)}
    files = {b"/" + rel for rel in harness.tree_digests(src)}
    checks.equal("spider: every file checked", sorted(files - checked), [])


if __name__ == "__main__":
    harness.scenario_main("wget_mirror", body)
