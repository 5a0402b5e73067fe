#!/usr/bin/python3
"""A read-only FUSE file system whose slow entries act like a hung network
mount or a slow disk: one call on each of them takes DELAY_MS.

Usage: slowfs.py MOUNTPOINT DELAY_MS

Runs in the foreground until it is unmounted or gets SIGTERM. Each call runs
on its own thread, so a slow call never holds up the others inside this
daemon. Attribute, entry and negative caching are off, so every stat and
every path lookup reaches the daemon.

Ordinary entries (listed in the root):
    /hello.txt            "hello"
    /plain/a.txt          "a"
    /plain/sub/           an empty directory
Slow entries (not listed; any N from 0 to 999, so each request can have its
own):
    /slow-open-N.txt      "slow open N\\n"; open() is slow
    /slow-read-N.bin      read_pattern(N); every read() is slow
    /slow-dir-N/          N.txt ("N") and sub/; readdir() is slow
    /slow-stat-N/file.txt "slow stat N\\n"; the first getattr() is slow: the
                          first lookup of the name, or the first stat
So a request for a slow entry waits for one slow call, however many calls
it makes on that entry: the file under a page is read in one call, and
libfuse reads a directory once for each time it is opened.

The kernel serialises lookups and directory reads within one directory of a
FUSE file system that does not ask for parallel directory operations, and
libfuse 2 cannot ask for them. That is why each slow stat happens in a
directory of its own and each slow directory read has a directory of its
own: a lookup in the root is never queued behind a slow one.
"""

import errno
import re
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

MTIME_NS = 1_000_000_000 * 10**9
DIR_MODE = stat.S_IFDIR | 0o755
FILE_MODE = stat.S_IFREG | 0o644

ORDINARY_FILES = {"/hello.txt": b"hello", "/plain/a.txt": b"a"}
ORDINARY_DIRECTORIES = {"/": ["hello.txt", "plain"], "/plain": ["a.txt", "sub"], "/plain/sub": []}

SLOW_OPEN = re.compile(r"/slow-open-(\d{1,3})\.txt")
SLOW_READ = re.compile(r"/slow-read-(\d{1,3})\.bin")
SLOW_DIR = re.compile(r"/slow-dir-(\d{1,3})(?:/(.*))?")
SLOW_STAT = re.compile(r"/slow-stat-(\d{1,3})(?:/(.*))?")


def read_pattern(n):
    """3000 bytes (under one page, so the kernel reads them in one call);
    byte i is (31 * i + 7 + n) mod 256. tests/e2e/hung_filesystem_test.cc
    makes the same bytes."""
    return bytes((31 * i + 7 + n) & 0xFF for i in range(3000))


class Node:
    def __init__(self, contents=None, entries=None, slow=""):
        self.contents = contents  # bytes for a file
        self.entries = entries  # names for a directory
        self.slow = slow  # the call that is slow: "open", "read", "readdir", "getattr"


def find(path):
    """The node at `path`; raises ENOENT when there is none."""
    if path in ORDINARY_FILES:
        return Node(contents=ORDINARY_FILES[path])
    if path in ORDINARY_DIRECTORIES:
        return Node(entries=ORDINARY_DIRECTORIES[path])
    if m := SLOW_OPEN.fullmatch(path):
        return Node(contents=b"slow open %s\n" % m[1].encode(), slow="open")
    if m := SLOW_READ.fullmatch(path):
        return Node(contents=read_pattern(int(m[1])), slow="read")
    if m := SLOW_DIR.fullmatch(path):
        if m[2] is None:
            return Node(entries=[m[1] + ".txt", "sub"], slow="readdir")
        if m[2] == m[1] + ".txt":
            return Node(contents=m[1].encode())
        if m[2] == "sub":
            return Node(entries=[])
    if m := SLOW_STAT.fullmatch(path):
        if m[2] is None:
            return Node(entries=["file.txt"])
        if m[2] == "file.txt":
            return Node(contents=b"slow stat %s\n" % m[1].encode(), slow="getattr")
    raise FuseOSError(errno.ENOENT)


def attributes(node):
    times = {"st_mtime": MTIME_NS, "st_atime": MTIME_NS, "st_ctime": MTIME_NS, "st_uid": 0, "st_gid": 0}
    if node.entries is not None:
        return dict(times, st_mode=DIR_MODE, st_nlink=2)
    return dict(times, st_mode=FILE_MODE, st_nlink=1, st_size=len(node.contents))


class SlowFs(Operations):
    use_ns = True

    def __init__(self, delay_s):
        self.delay_s = delay_s
        self.lock = threading.Lock()
        self.stat_once = set()  # the slow-stat files already stat'ed

    def _maybe_hang(self, node, call):
        if node.slow == call:
            time.sleep(self.delay_s)

    def getattr(self, path, fh=None):
        node = find(path)
        if node.slow == "getattr":
            with self.lock:
                first = path not in self.stat_once
                self.stat_once.add(path)
            if first:
                time.sleep(self.delay_s)
        return attributes(node)

    def open(self, path, flags):
        node = find(path)
        if node.contents is None:
            raise FuseOSError(errno.EISDIR)
        if flags & (0o1 | 0o2):  # O_WRONLY, O_RDWR
            raise FuseOSError(errno.EROFS)
        self._maybe_hang(node, "open")
        return 0

    def read(self, path, size, offset, fh):
        node = find(path)
        self._maybe_hang(node, "read")
        return node.contents[offset:offset + size]

    def readdir(self, path, fh):
        node = find(path)
        if node.entries is None:
            raise FuseOSError(errno.ENOTDIR)
        self._maybe_hang(node, "readdir")
        # Each entry carries its mode, which gives the reader its type, so a
        # listing needs no stat of each entry.
        prefix = path.rstrip("/") + "/"
        return [(".", None, 0), ("..", None, 0)] + [
            (name, {"st_mode": attributes(find(prefix + name))["st_mode"]}, 0) for name in node.entries
        ]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: slowfs.py MOUNTPOINT DELAY_MS")
    FUSE(SlowFs(int(sys.argv[2]) / 1000.0), sys.argv[1], foreground=True, nothreads=False, ro=True,
         fsname="orvane-slowfs", attr_timeout=0, entry_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    main()
