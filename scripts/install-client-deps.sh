#!/usr/bin/env bash
# Installs, when missing, the real clients that tests/clients drives against
# the server: curl, wget, aria2 and Chromium from Debian's packages (ffmpeg
# makes the test videos), and playwright-core from npm into
# tests/clients/node_modules. Playwright never downloads a browser here: the
# tests launch Debian's /usr/bin/chromium.
# Safe to run concurrently: a lock serialises the installs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
clients="$here/tests/clients"

exec 9>"${TMPDIR:-/tmp}/orvane-install-client-deps.lock"
flock 9

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
for pkg in curl wget aria2 chromium fonts-dejavu-core ffmpeg iproute2 util-linux nodejs npm python3; do
  have "$pkg" || need+=("$pkg")
done
# A node from elsewhere on PATH will do as well as Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for pkg in "${need[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  need=("${filtered[@]}")
fi
if ((${#need[@]})); then
  echo "installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -f "$clients/node_modules/playwright-core/package.json" ] ||
   ! grep -q "\"version\": \"$(sed -n 's/.*"playwright-core": "\([^"]*\)".*/\1/p' "$clients/package.json")\"" \
     "$clients/node_modules/playwright-core/package.json"; then
  echo "installing: playwright-core (npm)" >&2
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  (cd "$clients" && npm install --no-audit --no-fund --no-package-lock --loglevel=error >/dev/null)
fi
