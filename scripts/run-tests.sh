#!/usr/bin/env bash
# Starts the services the tests need, runs every test, stops the services whatever happened.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
"$here/start-services.sh"
trap '"$here/stop-services.sh"' EXIT
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
