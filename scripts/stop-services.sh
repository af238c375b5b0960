#!/usr/bin/env bash
# Stops whatever start-services.sh started.
set -u
# --- message queues (rabbitmq, activemq) -----------------------------------------------
MQ_DIR=${ZARN_MQ_DIR:-/tmp/zarn-mq-services}

mq_stop_pidfile() {  # pidfile: ends that process group (each broker was started by setsid)
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

stop_rabbitmq() {
  mq_stop_pidfile "$MQ_DIR/rabbitmq/launcher.pid"
  # The node started its own port mapper; no other Erlang node runs here.
  command -v epmd > /dev/null && epmd -kill > /dev/null 2>&1
  rm -rf "$MQ_DIR/rabbitmq"
}

stop_activemq() {
  mq_stop_pidfile "$MQ_DIR/activemq/pid"
  rm -rf "$MQ_DIR/activemq"
}
# --- end of message queues --------------------------------------------------------------

# --- SQL databases (postgresql, mariadb) ------------------------------------------------
SQL_DIR=${ZARN_SQL_DIR:-/tmp/zarn-sql-services}
SQL_ENV=${ZARN_SQL_ENV:-/tmp/zarn-sql-services.env}

stop_sql_databases() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [ -f "$SQL_DIR/pg/data/postmaster.pid" ] && [ -n "$bin" ]; then
    local user=postgres
    if [ "$(id -u)" -eq 0 ]; then
      runuser -u "$user" -- "$bin/pg_ctl" -D "$SQL_DIR/pg/data" -m fast -w stop > /dev/null 2>&1
    else
      "$bin/pg_ctl" -D "$SQL_DIR/pg/data" -m fast -w stop > /dev/null 2>&1
    fi
  fi
  local f=$SQL_DIR/mariadb/pid pid
  if [ -f "$f" ]; then
    pid=$(cat "$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$SQL_DIR" "$SQL_ENV"
}
# --- end of SQL databases ---------------------------------------------------------------

# --- key-value stores (redis, memcached) -----------------------------------------------
KV_DIR=${ZARN_KV_DIR:-/tmp/zarn-kv-services}

kv_stop_pidfile() {  # pidfile
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$f"
}

stop_kv_stores() {
  kv_stop_pidfile "$KV_DIR/redis/pid"
  kv_stop_pidfile "$KV_DIR/redis-auth/pid"
  kv_stop_pidfile "$KV_DIR/memcached/pid"
  rm -rf "$KV_DIR"
}
# --- end of key-value stores ------------------------------------------------------------

# --- etcd -------------------------------------------------------------------------------
ETCD_DIR=${ZARN_ETCD_DIR:-/tmp/zarn-etcd-services}

stop_etcd() {
  local f=$ETCD_DIR/pid pid
  if [ -f "$f" ]; then
    pid=$(cat "$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$ETCD_DIR"
}
# --- end of etcd ------------------------------------------------------------------------

# --- test peers (MongoDB, SQL Server) --------------------------------------------------
PEER_DIR=${ZARN_PEER_DIR:-/tmp/zarn-test-peers}

stop_py_peers() {
  local f pid
  for f in "$PEER_DIR"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$PEER_DIR"
}
# --- end of test peers ------------------------------------------------------------------

stop_kv_stores
stop_sql_databases
stop_rabbitmq
stop_activemq
stop_etcd
stop_py_peers

exit 0
