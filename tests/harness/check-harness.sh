#!/usr/bin/env bash
# Checks run-script-test.sh itself: a set-up that fails fails its test with its output in
# the log, and a set-up that works lets the test pass.
set -u
zarn=$1
here=$(cd "$(dirname "$0")" && pwd)
run="$here/../run-script-test.sh"
status=0
out=$("$run" "$zarn" "$here/cases/setup_fails.zjs" 2>&1)
rc=$?
if [ "$rc" = 0 ] || ! grep -q "set-up setup_fails.setup failed with status 3" <<< "$out" ||
   ! grep -q "peer did not start: port taken" <<< "$out" || grep -q "^ran" <<< "$out"; then
  echo "a failing set-up: status $rc, output:"; echo "$out"; status=1
fi
out=$("$run" "$zarn" "$here/cases/setup_ok.zjs" 2>&1)
rc=$?
if [ "$rc" != 0 ] || ! grep -q "made the inputs" <<< "$out"; then
  echo "a working set-up: status $rc, output:"; echo "$out"; status=1
fi
exit $status
