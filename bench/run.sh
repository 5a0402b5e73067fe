#!/usr/bin/env bash
# Benchmarks the server against nginx, lighttpd and h2o on loopback, in a
# private network namespace, and writes bench/RESULTS.md.
# Usage: bench/run.sh [--rounds N] [--seconds S]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# Keep package installs from starting system services.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
"$here/scripts/install-deps.sh" wrk nginx-light lighttpd h2o strace util-linux python3
cmake -S "$here" -B "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build "$here/build-release" --target OrvaneLocalHTTPServer listing_bench -j"$(nproc)" >/dev/null
exec unshare -n python3 "$here/bench/run.py" --binary "$here/build-release/OrvaneLocalHTTPServer" \
  --results "$here/bench/RESULTS.md" "$@"
