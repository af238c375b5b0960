#!/usr/bin/env bash
# Serves a hello route and a route that builds 200 small objects per request, loads each
# with wrk at 1 and 32 connections, and prints requests per second and the server's CPU
# time per request (user + system, from /proc). Figures come from one run; nothing here is
# asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
zarn=${1:-$here/../build/zarn}
secs=${SECS:-5}
port=${PORT:-18490}
tmp=$(mktemp -d)
cat > "$tmp/server.zjs" <<JS
import { HttpServer } from "http"
log.config({ level: "warn" })
const s = new HttpServer({ addr: "127.0.0.1:$port" })
s.get("/hello", ctx => { ctx.body = "hello" })
s.get("/alloc", ctx => {
  const rows = []
  for (let i = 0; i < 200; i++) rows.push({ i: i, name: "row" })
  ctx.body = "rows " + rows.length
})
s.start()
JS
"$zarn" "$tmp/server.zjs" > /dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -s "http://127.0.0.1:$port/hello" > /dev/null && break; sleep 0.05; done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
printf "%-8s %6s %12s %14s\n" route conns req_per_s cpu_us_per_req
for route in hello alloc; do
  for c in 1 32; do
    before=$(cpu)
    reqs=$(wrk -t $(( c < 4 ? c : 4 )) -c $c -d "${secs}s" "http://127.0.0.1:$port/$route" | awk '/requests in/ {print $1}')
    after=$(cpu)
    awk -v r="$route" -v c="$c" -v n="$reqs" -v t="$(( after - before ))" -v hz="$ticks" -v s="$secs" \
      'BEGIN { printf "%-8s %6d %12.0f %14.1f\n", r, c, n / s, (t / hz) * 1e6 / n }'
  done
done
