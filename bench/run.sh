#!/usr/bin/env bash
# Benchmarks the server against nginx, lighttpd and h2o on loopback, in a
# private network namespace, and writes bench/RESULTS.md, bench/results.json
# and the chart of the ratios, bench/results.svg (bench/chart.py redraws it
# from the JSON alone). The yardstick servers join the run when found in
# $ORVANE_YARDSTICK, else in shared/yardstick beside the repository.
# Other builds of this server join the same rounds with --also LABEL=PATH
# (repeatable), taking turns with ours on port 8093.
# Usage: bench/run.sh [--rounds N] [--seconds S] [--cases small16,404_16,...] [--yardstick DIR]
#                     [--layout shared2,shared7,split4 ...]
#                     [--also LABEL=PATH/TO/OrvaneLocalHTTPServer ...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# Keep package installs from starting system services.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
"$here/scripts/install-deps.sh" wrk nginx-light lighttpd h2o strace linux-perf util-linux python3 python3-matplotlib
cmake -S "$here" -B "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build "$here/build-release" --target OrvaneLocalHTTPServer listing_bench -j"$(nproc)" >/dev/null
unshare -n python3 "$here/bench/run.py" --binary "$here/build-release/OrvaneLocalHTTPServer" \
  --results "$here/bench/RESULTS.md" --json "$here/bench/results.json" "$@"
# Debian's matplotlib belongs to Debian's Python.
/usr/bin/python3 "$here/bench/chart.py" --json "$here/bench/results.json" --svg "$here/bench/results.svg"
