#!/usr/bin/env bash
# A program that imports nothing leaves the connector libraries closed: the MongoDB driver,
# when it loads, makes a shared-memory segment named after the process that a process
# ending without the driver's clean-up leaves behind, and prints "Falling back to malloc
# for counters." when a stale one of a reused process id is in the way.
set -u
zarn=$1
[ -d /dev/shm ] || { echo "no /dev/shm"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'console.log("hi")\n' > "$work/hi.zjs"
status=0
# A stale segment under this process id is in the way: nothing may be printed about it.
bash -c 'touch /dev/shm/mongoc-$$; exec "$0" "$1" > "$2" 2>&1' "$zarn" "$work/hi.zjs" "$work/out" < /dev/null &
pid=$!
wait "$pid"
rm -f "/dev/shm/mongoc-$pid"
if grep -q "mongoc" "$work/out"; then
  echo "FAIL: the driver printed into the output of a program without it:"
  cat "$work/out"
  status=1
fi
# No segment is left behind by the run.
bash -c 'rm -f /dev/shm/mongoc-$$; exec "$0" "$1" > /dev/null 2>&1' "$zarn" "$work/hi.zjs" < /dev/null &
pid=$!
wait "$pid"
if [ -e "/dev/shm/mongoc-$pid" ]; then
  echo "FAIL: the run left /dev/shm/mongoc-$pid"
  rm -f "/dev/shm/mongoc-$pid"
  status=1
fi
exit $status
