#!/usr/bin/env bash
# Builds the server (Release) and runs it on ROOT (default: the current
# directory), on 127.0.0.1:8093.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build "$here/build-release" --target OrvaneLocalHTTPServer -j"$(nproc)" >/dev/null
exec "$here/build-release/OrvaneLocalHTTPServer" "${1:-.}"
