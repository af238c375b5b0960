#!/usr/bin/env bash
# Serves a hello route and a route that builds 200 small objects per request, loads each
# with wrk at 1 and 32 connections, and prints requests per second and the server's CPU
# time per request (user + system, from /proc). When node is installed, the same two
# routes on its http module are loaded right after ours, run by run, for comparison.
# Figures come from one run; nothing here is asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
zarn=${1:-$here/../build/zarn}
secs=${SECS:-5}
port=${PORT:-18490}
nport=$((port + 1))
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
cat > "$tmp/server.js" <<JS
const http = require("http")
http.createServer((req, res) => {
  if (req.url === "/hello") return res.end("hello")
  if (req.url === "/alloc") {
    const rows = []
    for (let i = 0; i < 200; i++) rows.push({ i: i, name: "row" })
    return res.end("rows " + rows.length)
  }
  res.statusCode = 404
  res.end()
}).listen($nport, "127.0.0.1")
JS
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$tmp"' EXIT
"$zarn" "$tmp/server.zjs" > /dev/null 2>&1 &
zpid=$!
pids+=("$zpid")
npid=
if command -v node > /dev/null; then
  node "$tmp/server.js" > /dev/null 2>&1 &
  npid=$!
  pids+=("$npid")
fi
for p in $port ${npid:+$nport}; do
  for _ in $(seq 100); do curl -s "http://127.0.0.1:$p/hello" > /dev/null && break; sleep 0.05; done
done
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# load NAME PID PORT ROUTE CONNS: one wrk run, one line.
load() {
  local before after reqs
  before=$(cpu "$2")
  reqs=$(wrk -t $(( $5 < 4 ? $5 : 4 )) -c "$5" -d "${secs}s" "http://127.0.0.1:$3/$4" | awk '/requests in/ {print $1}')
  after=$(cpu "$2")
  awk -v w="$1" -v r="$4" -v c="$5" -v n="${reqs:-0}" -v t="$(( after - before ))" -v hz="$ticks" -v s="$secs" \
    'BEGIN { printf "%-6s %-8s %6d %12.0f %14.1f\n", w, r, c, n / s, n ? (t / hz) * 1e6 / n : 0 }'
}
printf "%-6s %-8s %6s %12s %14s\n" server route conns req_per_s cpu_us_per_req
for route in hello alloc; do
  for c in 1 32; do
    load zarn "$zpid" "$port" "$route" "$c"
    [ -n "$npid" ] && load node "$npid" "$nport" "$route" "$c"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
