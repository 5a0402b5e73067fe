#!/usr/bin/env bash
# User-space instructions per keep-alive request (callgrind), for this
# server and, with --peers, for nginx and lighttpd measured the same way.
# Usage: bench/instructions.sh [--peers nginx,lighttpd] [--cases file,404,head]
# Writes bench/INSTRUCTIONS.md, which bench/run.sh copies into RESULTS.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
"$here/scripts/install-deps.sh" valgrind python3 util-linux
case " $* " in *nginx*|*lighttpd*) "$here/scripts/install-deps.sh" nginx-light lighttpd ;; esac
# The epoll build: valgrind runs one thread at a time and does not let the
# others run while one waits in io_uring_enter, so the ring build stalls
# under it. Request reading and replying are the same code either way; the
# loop around them differs.
cmake -S "$here" -B "$here/build-release-epoll" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_RING=OFF >/dev/null
cmake --build "$here/build-release-epoll" --target OrvaneLocalHTTPServer -j"$(nproc)" >/dev/null
exec unshare -n python3 "$here/bench/instructions.py" --binary "$here/build-release-epoll/OrvaneLocalHTTPServer" \
  --markdown "$here/bench/INSTRUCTIONS.md" "$@"
