#!/usr/bin/env bash
# Builds everything and runs every test. With ORVANE_SANITIZE=address (ASan
# + UBSan) or ORVANE_SANITIZE=thread (TSan) the build is instrumented.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
sanitize="${ORVANE_SANITIZE:-}"
build="$here/build${sanitize:+-$sanitize}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
