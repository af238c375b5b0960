#!/usr/bin/env bash
# Serves a hello route and a route that builds 200 small objects per request, loads each
# with wrk at 1 and 32 connections, and prints requests per second and the server's CPU
# time per request (user + system, from /proc). When node is installed, the same two
# routes on its http module are loaded right after ours, run by run, for comparison.
# ROUNDS=n (default 1) repeats each line n times, interleaved with the other server, and
# prints the median; on a shared, loaded machine single runs differ by 2x. Every measured run
# follows a one-second run that is not counted. Nothing here is asserted.
# Two more columns say what limited a line: runq_wait is how many CPUs' worth of time the
# server's runnable threads spent waiting for a CPU in the middle of the run (sampled from
# /proc while the connections' threads live; at 1.0 a whole CPU was missing: the machine, not
# the server, set the rate), and gc_ms_s, for zarn, the milliseconds per second every thread
# stood stopped for a collection's marking (from the collector's GC_PRINT_STATS lines).
# OFFCPU=1 (needs perf and the right to trace the scheduler) ends with where zarn's threads
# spent two seconds in the middle of a 32-connection /alloc run: running, waiting for a CPU,
# and asleep by the kernel path they slept in (a socket read is a wait for the client, a
# futex a lock or one of the collector's marker threads out of work, sigsuspend a thread
# stopped for a collection).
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
GC_PRINT_STATS=1 "$zarn" "$tmp/server.zjs" > /dev/null 2> "$tmp/gc.log" &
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
# Nanoseconds the threads of PID have waited runnable for a CPU, summed over its threads.
runq() { cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ w += $2 } END { printf "%.0f", w }'; }
# Milliseconds of stopped marking in the collector's log so far, and how many collections.
stopped() {
  if [ "$1" = "$zpid" ]; then
    awk '/World-stopped marking took/ { n++; ms += $4 + $6 / 1e6 } END { printf "%d %.3f", n, ms }' "$tmp/gc.log"
  else
    echo "0 0"
  fi
}
# run PID PORT ROUTE CONNS: one wrk run after a one-second one that is not counted (the
# server's threads for these connections start, its heap grows to what this load keeps);
# prints "requests cpu_ticks runq_wait gc_ms_per_s".
run() {
  local before after reqs q0 q1 g0 g1 wpid threads=$(( $4 < 4 ? $4 : 4 ))
  wrk -t "$threads" -c "$4" -d 1s "http://127.0.0.1:$2/$3" > /dev/null
  before=$(cpu "$1")
  g0=$(stopped "$1")
  wrk -t "$threads" -c "$4" -d "${secs}s" "http://127.0.0.1:$2/$3" > "$tmp/wrk.out" &
  wpid=$!
  # The run-queue wait is sampled from second 1 to second secs-1, while the threads that
  # serve these connections exist (their counts go when they end).
  q0=0 q1=0
  if [ "$secs" -ge 3 ]; then
    sleep 1
    q0=$(runq "$1")
    sleep $(( secs - 2 ))
    q1=$(runq "$1")
  fi
  wait "$wpid"
  reqs=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
  after=$(cpu "$1")
  g1=$(stopped "$1")
  echo "${reqs:-0} $(( after - before ))" \
    "$(awk -v a="$q0" -v b="$q1" -v s="$secs" 'BEGIN { printf "%.2f", s >= 3 ? (b - a) / 1e9 / (s - 2) : 0 }')" \
    "$(awk -v a="$g0" -v b="$g1" -v s="$secs" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.0f", (y[2] - x[2]) / s }')"
}
# median RESULTS: the median run of RESULTS ("requests ticks runq gc" per line), as
# "req_per_s cpu_us_per_req runq_wait gc_ms_per_s".
median() {
  sort -n <<< "$1" | awk -v hz="$ticks" -v s="$secs" \
    'NF { n[++k] = $1; t[k] = $2; q[k] = $3; g[k] = $4 }
     END { m = int((k + 1) / 2); printf "%.0f %.1f %.2f %.0f\n", n[m] / s, n[m] ? (t[m] / hz) * 1e6 / n[m] : 0, q[m], g[m] }'
}
# line NAME ROUTE RESULTS_1 RESULTS_32: both medians and the 32-to-1 ratio of requests.
line() {
  local one many
  one=$(median "$3")
  many=$(median "$4")
  printf "%-6s %-8s %6d %12.0f %14.1f %9.2f %8.0f\n" "$1" "$2" 1 ${one}
  printf "%-6s %-8s %6d %12.0f %14.1f %9.2f %8.0f   (%.2fx 1 connection)\n" "$1" "$2" 32 ${many} \
    "$(awk -v a="${one%% *}" -v b="${many%% *}" 'BEGIN { print (a > 0 ? b / a : 0) }')"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-6s %-8s %6s %12s %14s %9s %8s\n" server route conns req_per_s cpu_us_per_req runq_wait gc_ms_s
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
# Each switch-in line of the time history carries the sleep that just ended and the kernel
# path of the switch-out before it, which is the reason of the next line's sleep.
offcpu() {
  wrk -t 4 -c 32 -d 1s "http://127.0.0.1:$port/alloc" > /dev/null
  wrk -t 4 -c 32 -d 4s "http://127.0.0.1:$port/alloc" > /dev/null &
  local w=$!
  sleep 1
  perf sched record -g -o "$tmp/sched.data" -- sleep 2 > /dev/null 2>&1
  wait "$w"
  echo "zarn /alloc, 32 connections, thread-seconds per second over 2 s:"
  perf sched timehist -i "$tmp/sched.data" -p "$zpid" -g --state 2> /dev/null | awk '
    NR > 3 && $3 ~ /\[/ {
      tid = $3; why = ""
      for (i = 8; i <= NF && i <= 12; i++) why = why " " $i
      if (tid in last) slept[last[tid]] += $4
      last[tid] = why; delay += $5; ran += $6
    }
    END {
      printf "  %6.2f running\n  %6.2f waiting for a CPU\n", ran / 2000, delay / 2000
      for (k in slept) if (slept[k] >= 20) printf "  %6.2f asleep:%s\n", slept[k] / 2000, k
    }' | sort -k1 -n -r
}
[ "${OFFCPU:-0}" = 1 ] && offcpu
