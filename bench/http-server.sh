#!/usr/bin/env bash
# Serves a hello route and a route that builds 200 small objects per request, loads each
# with wrk at 1 and 32 connections, and prints requests per second and the server's CPU
# time per request (user + system, from /proc). When node is installed, the same two
# routes on its http module are loaded right after ours, run by run, for comparison.
# ROUNDS=n (default 1) repeats each line n times, interleaved with the other server, and
# prints the median; on a shared, loaded machine single runs differ by 2x. Every measured run
# follows a one-second run that is not counted. Nothing here is asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
zarn=${1:-$here/../build/zarn}
secs=${SECS:-5}
rounds=${ROUNDS:-1}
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
# run PID PORT ROUTE CONNS: one wrk run after a one-second one that is not counted (the
# server's threads for these connections start, its heap grows to what this load keeps);
# prints "requests cpu_ticks".
run() {
  local before after reqs threads=$(( $4 < 4 ? $4 : 4 ))
  wrk -t "$threads" -c "$4" -d 1s "http://127.0.0.1:$2/$3" > /dev/null
  before=$(cpu "$1")
  reqs=$(wrk -t "$threads" -c "$4" -d "${secs}s" "http://127.0.0.1:$2/$3" | awk '/requests in/ {print $1}')
  after=$(cpu "$1")
  echo "${reqs:-0} $(( after - before ))"
}
# median RESULTS: the median run of RESULTS ("requests ticks" per line), as
# "req_per_s cpu_us_per_req".
median() {
  sort -n <<< "$1" | awk -v hz="$ticks" -v s="$secs" \
    'NF { n[++k] = $1; t[k] = $2 }
     END { m = int((k + 1) / 2); printf "%.0f %.1f\n", n[m] / s, n[m] ? (t[m] / hz) * 1e6 / n[m] : 0 }'
}
# line NAME ROUTE RESULTS_1 RESULTS_32: both medians and the 32-to-1 ratio of requests.
line() {
  local one many
  one=$(median "$3")
  many=$(median "$4")
  printf "%-6s %-8s %6d %12.0f %14.1f\n" "$1" "$2" 1 ${one}
  printf "%-6s %-8s %6d %12.0f %14.1f   (%.2fx 1 connection)\n" "$1" "$2" 32 ${many} \
    "$(awk -v a="${one%% *}" -v b="${many%% *}" 'BEGIN { print (a > 0 ? b / a : 0) }')"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-8s %6s %12s %14s\n" server route conns req_per_s cpu_us_per_req
# Each round loads 1 and then 32 connections, so both sides of a ratio meet the same load.
for route in hello alloc; do
  z1= z32= n1= n32=
  for _ in $(seq "$rounds"); do
    z1+="$(run "$zpid" "$port" "$route" 1)"$'\n'
    [ -n "$npid" ] && n1+="$(run "$npid" "$nport" "$route" 1)"$'\n'
    z32+="$(run "$zpid" "$port" "$route" 32)"$'\n'
    [ -n "$npid" ] && n32+="$(run "$npid" "$nport" "$route" 32)"$'\n'
  done
  line zarn "$route" "$z1" "$z32"
  [ -n "$npid" ] && line node "$route" "$n1" "$n32"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
