#!/usr/bin/env python3
"""./run.sh as a newcomer meets it: what it says, curl, then Ctrl-C.

run.sh builds the Release binary in build-release (a no-op once built) and
runs it. With the port free it says on standard error which folder it
serves at which URL, the folder is served, and Ctrl-C (SIGINT to its
process group, as a terminal sends it) ends the script with status 130 and
the server with it. With the port held by another process it says so and
exits with status 1 at once. The SERVER_BINARY argument is not used: the
script builds its own.
"""

import os
import re
import select
import signal
import socket
import subprocess
import time

import harness

RUN_SH = os.path.join(harness.HERE, "..", "..", "run.sh")
BUILD_LIMIT = 900  # seconds; the first run builds build-release


def start(root):
    return subprocess.Popen(["bash", RUN_SH, root], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def read_until(proc, want, limit):
    """Standard error of `proc` until a line matches `want` or it closes."""
    text = b""
    deadline = time.monotonic() + limit
    while not re.search(want, text.decode("utf-8", "replace"), re.M):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([proc.stderr], [], [], left)[0]:
            break
        piece = os.read(proc.stderr.fileno(), 4096)
        if not piece:
            break
        text += piece
    return text.decode("utf-8", "replace")


def port_refuses():
    try:
        socket.create_connection(("127.0.0.1", harness.PORT), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def check_port_free(root, checks):
    proc = start(root)
    line = "run.sh: serving %s at http://127.0.0.1:%d/ (Ctrl-C stops it)" % (root, harness.PORT)
    said = read_until(proc, "^run.sh: ", BUILD_LIMIT)
    checks.equal("port free: what run.sh says", said, line + "\n")
    done = harness.run(["curl", "-sS", harness.BASE + "/hello.txt"], timeout=30)
    checks.equal("port free: curl gets the file", done.stdout, b"hello\n")
    os.killpg(proc.pid, signal.SIGINT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    checks.equal("port free: status after Ctrl-C", proc.returncode, 130)
    checks.equal("port free: nothing more on stdout", proc.stdout.read(), b"")
    checks.equal("port free: nothing more on stderr", proc.stderr.read(), b"")
    checks.true("port free: the server ended with the script", port_refuses())


def check_port_taken(root, checks):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", harness.PORT))
    holder.listen()
    try:
        proc = start(root)
        try:
            out, err = proc.communicate(timeout=BUILD_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
        checks.equal("port taken: status", proc.returncode, 1)
        checks.equal("port taken: stdout", out, b"")
        checks.true("port taken: what run.sh says",
                    re.fullmatch(r"run\.sh: 127\.0\.0\.1:%d is already in use by \S+ \(pid %d\);"
                                 r" nothing is served\n" % (harness.PORT, os.getpid()),
                                 err.decode("utf-8", "replace")), err)
    finally:
        holder.close()


def body(_binary, work, checks):
    root = os.path.join(work, "root")
    harness.write_file(root, "hello.txt", "hello\n")
    check_port_free(root, checks)
    check_port_taken(root, checks)


if __name__ == "__main__":
    harness.scenario_main("run_script", body)
