#!/usr/bin/env bash
# Builds the server (Release) and runs it on ROOT (default: the current
# directory), on 127.0.0.1:8093. The program itself prints nothing; this
# script says on standard error where it serves and how to stop it, or that
# it could not start (the port taken, or the program ended at once), and
# then exits with status 1. Otherwise it ends when the program does, with
# its status (130 after Ctrl-C).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="${1:-.}"
port=8093
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
cmake --build "$here/build-release" --target OrvaneLocalHTTPServer -j"$(nproc)" >/dev/null

# The listening socket on the port and the process that holds it, from ss.
listener() { ss -Hltnp "sport = :$port" 2>/dev/null || true; }

# A job of a script starts with SIGINT and SIGQUIT ignored, and the program
# would keep them so; with them restored, Ctrl-C ends it as in the foreground.
(
  trap - INT QUIT
  exec "$here/build-release/OrvaneLocalHTTPServer" "$root"
) &
pid=$!
# Signals sent to this script alone are passed on (the trap is written with
# this signal and pid in it).
for sig in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "kill -$sig $pid 2>/dev/null || true" "$sig"
done

# The program opens its port at once or ends (with status 0) when it cannot.
serving=no
for ((i = 0; i < 200; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  if listener | grep -q "pid=$pid,"; then
    serving=yes
    break
  fi
  sleep 0.05
done
if [ "$serving" = no ] && ! kill -0 "$pid" 2>/dev/null; then
  status=0
  wait "$pid" || status=$?
  ((status <= 128)) || exit "$status"  # a signal, such as Ctrl-C, came first
  holder="$(listener)"
  if [ -n "$holder" ]; then
    by="$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/ by \1 (pid \2)/p' <<<"$holder" | head -n1)"
    echo "run.sh: 127.0.0.1:$port is already in use$by; nothing is served" >&2
  else
    echo "run.sh: OrvaneLocalHTTPServer ended at once (exit status $status); nothing is served" >&2
  fi
  exit 1
fi

folder="$(realpath -m -- "$root")"
if [ ! -e "$folder" ]; then
  folder="$folder (which does not exist)"
elif [ ! -d "$folder" ]; then
  folder="$folder (not a directory)"
fi
if [ "$serving" = yes ]; then
  echo "run.sh: serving $folder at http://127.0.0.1:$port/ (Ctrl-C stops it)" >&2
else  # still running, but ss did not show its socket
  echo "run.sh: started on $folder, not yet seen listening on 127.0.0.1:$port (Ctrl-C stops it)" >&2
fi

status=0
while :; do
  wait "$pid" && status=0 || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
exit "$status"
