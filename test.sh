#!/usr/bin/env bash
# Builds everything and runs every test. With ORVANE_SANITIZE=address (ASan
# + UBSan) or ORVANE_SANITIZE=thread (TSan) the build is instrumented. With
# ORVANE_RING=OFF the sockets are driven through epoll instead of io_uring
# (a build of its own, build-epoll).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
sanitize="${ORVANE_SANITIZE:-}"
ring="${ORVANE_RING:-ON}"
build="$here/build${sanitize:+-$sanitize}"
[ "$ring" = OFF ] && build="$build-epoll"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$sanitize" \
  -DORVANE_RING="$ring" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
