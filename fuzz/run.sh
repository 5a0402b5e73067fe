#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS
# (default 60) on a copy of its seed corpus. Usage: fuzz/run.sh [SECONDS] [name...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
"$here/scripts/install-deps.sh" clang libclang-rt-14-dev
build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/fuzz/*_fuzz.cc; do names+=("$(basename "$f" _fuzz.cc)"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for n in "${names[@]}"; do
  mkdir -p "$work/$n"
  if [ -d "$here/fuzz/corpus/$n" ]; then cp -r "$here/fuzz/corpus/$n/." "$work/$n/"; fi
  echo "fuzz $n: ${seconds}s"
  (cd "$work" && "$build/fuzz/${n}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work/$n" 2>"$work/$n.log") || { tail -50 "$work/$n.log"; exit 1; }
  grep -E "stat::number_of_executed_units|Done" "$work/$n.log" | tail -2
done
