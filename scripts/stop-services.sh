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

stop_rabbitmq
stop_activemq

exit 0
