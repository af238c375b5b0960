#!/usr/bin/env bash
# Starts the services the tests need, runs every test, stops the services whatever happened.
# One run at a time per machine: a second run waits here for the first to finish, since the
# servers and test peers use fixed ports.
set -u
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/services-lib.sh"
exec 9> "$ZARN_TEST_LOCK"
if ! flock -n 9; then
  echo "another test run holds $ZARN_TEST_LOCK: waiting for it"
  flock 9
fi
export ZARN_RUN_ID="$$-$(date +%s%N)" ZARN_SQL_ENV=$ZARN_SERVICES_DIR/sql.env
trap '"$here/stop-services.sh" 9>&-' EXIT
trap 'exit 130' INT TERM HUP
if ! "$here/start-services.sh" 9>&-; then
  echo "some servers did not start: their tests will fail"
fi
ctest --test-dir "$build" --output-on-failure -j "${ZARN_TEST_JOBS:-$(nproc)}" --timeout 300 9>&-
