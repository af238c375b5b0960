#!/usr/bin/env bash
# The compile log reaches a file before the script runs: a process ended by SIGKILL while
# its script is still running has written "编译完成" already.
set -u
zarn=$1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
printf 'let n = 0\nwhile (true) { n = n + 1 }\n' > "$work/spin.zjs"
"$zarn" "$work/spin.zjs" > "$work/out" 2> /dev/null < /dev/null &
pid=$!
for _ in $(seq 1 150); do
  grep -q "编译完成" "$work/out" && break
  sleep 0.2
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=
if ! grep -q "编译完成,耗时 [0-9]*ms" "$work/out"; then
  echo "FAIL: the compile log was lost; output was:"
  cat "$work/out"
  exit 1
fi
