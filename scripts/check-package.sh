#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB in a Release build directory, with
# Debian's hardening flags), installs it with dpkg, runs the installed
# server in a private network namespace and fetches a file and a listing,
# checks that man finds the page, runs lintian, then removes the package and
# checks that nothing of it is left. Needs root (dpkg, unshare).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-package"
pkg=orvanelocalhttpserver
program=/usr/bin/OrvaneLocalHTTPServer
page=/usr/share/man/man1/OrvaneLocalHTTPServer.1.gz

"$here/scripts/install-deps.sh" dpkg-dev file binutils man-db lintian

fail() { echo "check-package: FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; }

tmp="$(mktemp -d)"
cleanup() {
  if installed; then dpkg -r "$pkg" >/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# A package left behind by an interrupted run would hide what this run does.
if installed; then dpkg -r "$pkg" >/dev/null; fi

# 1. Build. CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS, where
# dpkg-buildflags puts -D_FORTIFY_SOURCE.
(
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
)
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/"$pkg"_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/"$pkg"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build, found: ${debs[*]}"
deb="${debs[0]}"
echo "check-package: built $(basename "$deb")"
contents="$(dpkg-deb -c "$deb")"
for f in "$program" "$page" /usr/share/doc/$pkg/copyright /usr/share/doc/$pkg/changelog.Debian.gz; do
  grep -q " \.$f\$" <<<"$contents" || fail "the package does not hold $f"
done

# 2. Install. Minimal Debian images tell dpkg to drop /usr/share/man
# (path-exclude in /etc/dpkg/dpkg.cfg.d/); then our page is included again
# explicitly, so the man check below still tests what the package ships.
install_opts=()
if grep -hs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* >/dev/null; then
  echo "check-package: dpkg excludes /usr/share/man here; including $page explicitly"
  install_opts+=("--path-include=$page")
fi
dpkg "${install_opts[@]}" -i "$deb" >/dev/null
installed || fail "dpkg -i did not install $pkg"
for f in "$program" "$page"; do
  [ -f "$f" ] || fail "missing after install: $f"
done
[ -x "$program" ] || fail "$program is not executable"
[ "$(man -w OrvaneLocalHTTPServer)" = "$page" ] || fail "man -w OrvaneLocalHTTPServer: $(man -w OrvaneLocalHTTPServer 2>&1)"
# The rendered page is matched in the shell, not by "| grep -q": under
# pipefail, grep leaving at the first match made tr's later write fail now
# and then, and with it the check.
man_status=0
rendered="$(MANWIDTH=80 man -P cat OrvaneLocalHTTPServer 2>"$tmp/man.err")" || man_status=$?
squeezed="$(tr -s ' ' <<<"$rendered")"
[[ $squeezed == *"OrvaneLocalHTTPServer - publish a directory read-only"* ]] ||
  fail "man OrvaneLocalHTTPServer does not render the page (status $man_status): $(head -c 2000 "$tmp/man.err")"

# 3. Run the installed server on a temporary folder in a private network
# namespace, so that port 8093 of the machine is not involved.
mkdir -p "$tmp/root/docs/sub"
printf 'served by the package\n' > "$tmp/root/hello.txt"
printf 'x' > "$tmp/root/docs/a b.txt"
unshare -n bash -c '
  set -u
  out="$2"
  ip link set lo up
  "$1" "$out/root" > "$out/stdout" 2> "$out/stderr" & pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8093/ && break
    sleep 0.05
  done
  curl -sS -D "$out/file.head" -o "$out/file.body" http://127.0.0.1:8093/hello.txt
  curl -sS -o "$out/listing.body" http://127.0.0.1:8093/docs/
  # A second copy finds the port taken: it ends at once, silently, with 0.
  "$1" "$out/root" > "$out/second.out" 2>&1; echo "$?" > "$out/second.status"
  kill -TERM "$pid"; wait "$pid"; echo "$?" > "$out/status"
' _ "$program" "$tmp"
cmp -s "$tmp/file.body" "$tmp/root/hello.txt" || fail "GET /hello.txt returned: $(cat "$tmp/file.body")"
head -n1 "$tmp/file.head" | grep -q '^HTTP/1.1 200 OK' || fail "GET /hello.txt: $(head -n1 "$tmp/file.head")"
grep -qi '^Content-Type: text/plain; charset=utf-8' "$tmp/file.head" || fail "GET /hello.txt: no text/plain type"
expected_listing='<!doctype html>
<meta name="viewport" content="width=device-width">
<pre>
<a href="a%20b.txt">a b.txt</a>
<a href="sub/">sub/</a>
</pre>'
[ "$(cat "$tmp/listing.body")" = "$expected_listing" ] || fail "GET /docs/ returned: $(cat "$tmp/listing.body")"
[ "$(cat "$tmp/second.status")" = 0 ] && [ ! -s "$tmp/second.out" ] ||
  fail "second copy: status $(cat "$tmp/second.status"), output: $(cat "$tmp/second.out")"
[ "$(cat "$tmp/status")" = 143 ] || fail "server status after SIGTERM: $(cat "$tmp/status")"
[ ! -s "$tmp/stdout" ] && [ ! -s "$tmp/stderr" ] || fail "the server wrote output: $(cat "$tmp/stdout" "$tmp/stderr")"
echo "check-package: installed server answered a file and a listing"

# 4. Lintian: errors fail the check; everything it says is shown.
lint_status=0
lint_out="$(lintian --fail-on error --display-info "$deb" 2>&1)" || lint_status=$?
grep -v 'running with root privileges' <<<"$lint_out" || true
[ "$lint_status" = 0 ] || fail "lintian reports errors (status $lint_status)"
echo "check-package: lintian reports no errors"

# 5. Remove, and check that nothing of the package is left.
mapfile -t files < <(dpkg -L "$pkg")
dpkg -r "$pkg" >/dev/null
if dpkg -L "$pkg" >/dev/null 2>&1; then fail "dpkg -L still lists $pkg after dpkg -r"; fi
for f in "${files[@]}"; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "left after dpkg -r: $f"; fi
done
for f in "$program" "$page" /usr/share/doc/$pkg /usr/share/lintian/overrides/$pkg; do
  [ ! -e "$f" ] || fail "left after dpkg -r: $f"
done
if man -w OrvaneLocalHTTPServer >/dev/null 2>&1; then fail "man still finds the page after dpkg -r"; fi
echo "check-package: removed; nothing of the package is left"
