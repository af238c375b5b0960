# Shared by start-services.sh and stop-services.sh (sourced, not run).
#
# One test run at a time owns the servers: run-tests.sh holds an exclusive lock on
# $ZARN_TEST_LOCK for the whole run (start, tests, stop) and names the run in ZARN_RUN_ID.
# Every server runs from $ZARN_SERVICES_DIR and on the fixed ports below (all under 32768,
# outside Linux's ephemeral range); the NAME.env files of tests/scripts name the same ports.
# What a run starts is written to $ZARN_SERVICES_DIR/pids as "name pid start-time", and
# stop-services.sh ends only the processes listed there whose start time still matches, so a
# recycled process number or another run's server is never touched.

ZARN_TEST_LOCK=${ZARN_TEST_LOCK:-/tmp/zarn-test-run.lock}
ZARN_SERVICES_DIR=${ZARN_SERVICES_DIR:-/tmp/zarn-test-services}
SVC_PIDS=$ZARN_SERVICES_DIR/pids
SVC_OWNER=$ZARN_SERVICES_DIR/owner

# Ports of the test servers. Kept clear of the defaults of the real servers and of the
# ports other test peers use (27217, 21433, 29092, 29876, 29911, 18400-18510, 23921-24033).
MQ_AMQP_PORT=25673
MQ_DIST_PORT=25674
MQ_EPMD_PORT=24369
MQ_STOMP_PORT=26613
SQL_PG_PORT=25432
SQL_MYSQL_PORT=23306
KV_REDIS_PORT=26379
KV_MEMCACHED_PORT=21211
ETCD_CLIENT_PORT=22379
ETCD_PEER_PORT=22380

wait_port() {  # port seconds: true once something listens there
  local port=$1 left=$2
  while [ "$left" -gt 0 ]; do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 1
    left=$((left - 1))
  done
  return 1
}

port_taken() {  # port: true when something already listens there
  (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null
}

# Field N (counted as in proc(5)) of /proc/PID/stat, or "" once the process is gone.
svc_stat() {  # pid n
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The command name (field 2) may hold spaces: count the fields after its parenthesis.
  stat=${stat##*) }
  set -- $2 $stat
  shift $(($1 - 2))
  echo "$1"
}

# The start time of a process (clock ticks since boot), or "".
svc_start_time() { svc_stat "$1" 22; }

svc_record() {  # name pid: notes a process this run started
  local t
  t=$(svc_start_time "$2")
  [ -n "$t" ] && echo "$1 $2 $t" >> "$SVC_PIDS"
}

svc_alive() {  # pid start-time: true while that very process runs
  [ -n "$1" ] && [ "$(svc_start_time "$1")" = "$2" ]
}

# Ends every recorded process (its process group when it leads one), last started first:
# TERM, up to 20 s to go, then KILL.
svc_stop_recorded() {
  [ -f "$SVC_PIDS" ] || return 0
  local name pid t
  tac "$SVC_PIDS" | while read -r name pid t; do
    svc_alive "$pid" "$t" || continue
    if [ "$(svc_stat "$pid" 5)" = "$pid" ]; then
      kill -TERM -- "-$pid" 2>/dev/null
    else
      kill -TERM "$pid" 2>/dev/null
    fi
    for _ in $(seq 1 80); do svc_alive "$pid" "$t" || break; sleep 0.25; done
    if svc_alive "$pid" "$t"; then
      echo "$name: still running after 20 s, killed"
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    fi
  done
  rm -f "$SVC_PIDS"
}

# True when this process may act on the services folder: it runs inside the test run that
# holds the lock (ZARN_RUN_ID set by run-tests.sh), or no run holds the lock. With
# `owner` set, a run other than the one that started the servers may not act either.
svc_may_act() {
  if [ -n "${ZARN_RUN_ID:-}" ]; then
    [ "${1:-}" != owner ] || [ ! -f "$SVC_OWNER" ] || [ "$(cat "$SVC_OWNER")" = "$ZARN_RUN_ID" ]
    return
  fi
  exec 8> "$ZARN_TEST_LOCK"
  flock -n 8
}
