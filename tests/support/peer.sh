#!/usr/bin/env bash
# Starts or stops a protocol-level test peer for a script test.
#   peer.sh start NAME PORT   runs tests/support/NAME.py on 127.0.0.1:PORT in the background
#   peer.sh stop NAME PORT    stops it and prints the requests it logged
set -u
here=$(cd "$(dirname "$0")" && pwd)
name=$2
port=$3
base=${TMPDIR:-/tmp}/zarn-$name-$port
case $1 in
  start)
    [ -f "$base.pid" ] && kill "$(cat "$base.pid")" 2>/dev/null
    rm -f "$base.ready" "$base.log"
    python3 "$here/$name.py" "$port" "$base.log" "$base.ready" > /dev/null 2>&1 &
    echo $! > "$base.pid"
    # Generous: the whole suite runs in parallel and a loaded machine starts Python slowly.
    for _ in $(seq 600); do
      [ -f "$base.ready" ] && exit 0
      sleep 0.05
    done
    echo "peer $name did not start" >&2
    exit 1
    ;;
  stop)
    if [ -f "$base.pid" ]; then
      pid=$(cat "$base.pid")
      kill "$pid" 2>/dev/null
      # The next test may take the port at once: wait until it is free.
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
    rm -f "$base.pid" "$base.ready"
    echo "--- requests received"
    cat "$base.log" 2>/dev/null
    rm -f "$base.log"
    ;;
esac
