#!/usr/bin/env bash
# Runs every benchmark binary of the build; figures go to standard output.
set -u
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== script workloads (whole process)"
"$(dirname "$0")/../bench/run-scripts.sh" "$build/zarn"
