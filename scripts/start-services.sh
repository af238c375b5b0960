#!/usr/bin/env bash
# Starts, on loopback ports, every server the test suite needs; stop-services.sh stops them.
# run-tests.sh calls both while it holds the test-run lock (see services-lib.sh). Run by hand,
# it refuses while another run holds the lock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/services-lib.sh"

if ! svc_may_act; then
  echo "another test run holds $ZARN_TEST_LOCK: not starting servers" >&2
  exit 1
fi
# The servers must not hold the run's lock open after the run ends.
exec 8>&- 9>&-
# Whatever a run that is gone left behind here is ours to end before we start again.
svc_stop_recorded
rm -rf "$ZARN_SERVICES_DIR"
mkdir -p "$ZARN_SERVICES_DIR"
echo "${ZARN_RUN_ID:-manual-$$}" > "$SVC_OWNER"

# A port somebody else listens on is not ours: that server is not started (its tests fail)
# rather than run against a stranger.
svc_port_free() {  # name port
  if port_taken "$2"; then
    echo "$1: port $2 is taken by another program: not started"
    return 1
  fi
}
# --- message queues (rabbitmq, activemq) -----------------------------------------------
# Both brokers run from a throw-away folder on loopback ports; the script tests of
# tests/scripts/mq read the same ports from their NAME.env files. RabbitMQ gets a port
# mapper of its own on its own port, so another Erlang node's mapper is never used or ended.
MQ_DIR=$ZARN_SERVICES_DIR/mq

start_rabbitmq() {
  local bin=/usr/lib/rabbitmq/bin/rabbitmq-server
  [ -x "$bin" ] || { echo "rabbitmq: not installed, not started"; return 1; }
  svc_port_free rabbitmq "$MQ_AMQP_PORT" && svc_port_free rabbitmq "$MQ_EPMD_PORT" || return 1
  local d=$MQ_DIR/rabbitmq
  mkdir -p "$d/mnesia" "$d/log" "$d/home"
  echo "[]." > "$d/enabled_plugins"
  setsid epmd -port "$MQ_EPMD_PORT" -address 127.0.0.1 > "$d/log/epmd.log" 2>&1 < /dev/null &
  svc_record epmd $!
  wait_port "$MQ_EPMD_PORT" 20 || { echo "rabbitmq: its port mapper did not start (see $d/log/epmd.log)"; return 1; }
  (
    export HOME=$d/home RABBITMQ_NODENAME=zarnmq@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$MQ_AMQP_PORT RABBITMQ_DIST_PORT=$MQ_DIST_PORT
    export RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log
    export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins RABBITMQ_PID_FILE=$d/pid
    export ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$MQ_EPMD_PORT
    setsid "$bin" > "$d/log/console.log" 2>&1 < /dev/null &
    svc_record rabbitmq $!
  )
  if wait_port "$MQ_AMQP_PORT" 240; then
    echo "rabbitmq: listening on 127.0.0.1:$MQ_AMQP_PORT"
  else
    echo "rabbitmq: did not start (see $d/log)"
    return 1
  fi
}

start_activemq() {
  local jar=/usr/share/activemq/bin/activemq.jar
  [ -f "$jar" ] || { echo "activemq: not installed, not started"; return 1; }
  svc_port_free activemq "$MQ_STOMP_PORT" || return 1
  local d=$MQ_DIR/activemq
  mkdir -p "$d/conf" "$d/data" "$d/tmp"
  cp /etc/activemq/instances-available/main/log4j2.properties "$d/conf/" 2>/dev/null || true
  cat > "$d/conf/activemq.xml" <<XML
<beans xmlns="http://www.springframework.org/schema/beans"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.springframework.org/schema/beans http://www.springframework.org/schema/beans/spring-beans-2.0.xsd
  http://activemq.apache.org/schema/core http://activemq.apache.org/schema/core/activemq-core.xsd">
  <broker xmlns="http://activemq.apache.org/schema/core" useJmx="false" persistent="false"
          brokerName="zarntest" dataDirectory="$d/data">
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://127.0.0.1:$MQ_STOMP_PORT"/>
    </transportConnectors>
  </broker>
</beans>
XML
  (
    cd "$d"
    setsid java -Xms64M -Xmx256M -Djava.io.tmpdir="$d/tmp" \
      -Dactivemq.home=/usr/share/activemq -Dactivemq.base="$d" -Dactivemq.conf="$d/conf" \
      -Dactivemq.data="$d/data" -jar "$jar" start "xbean:file:$d/conf/activemq.xml" \
      > "$d/console.log" 2>&1 < /dev/null &
    svc_record activemq $!
  )
  if wait_port "$MQ_STOMP_PORT" 240; then
    echo "activemq: listening on 127.0.0.1:$MQ_STOMP_PORT (stomp)"
  else
    echo "activemq: did not start (see $d/console.log)"
    return 1
  fi
}
# --- end of message queues --------------------------------------------------------------

# --- SQL databases (postgresql, mariadb) ------------------------------------------------
# Both servers run from throw-away folders on loopback ports with a test database
# "zarn_test" owned by the user "zarn" (password "zarn"). Their data-source texts go to
# $ZARN_SQL_ENV, which the sql tests read; a server that does not start leaves its line out.
SQL_DIR=$ZARN_SERVICES_DIR/sql
SQL_ENV=${ZARN_SQL_ENV:-$ZARN_SERVICES_DIR/sql.env}

# Runs a command as the given user when we are root (the servers refuse to run as root).
sql_as() {
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

start_postgres() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$bin" ] && [ -x "$bin/initdb" ] || { echo "postgresql: not installed, not started"; return 1; }
  svc_port_free postgresql "$SQL_PG_PORT" || return 1
  local d=$SQL_DIR/pg user=postgres
  [ "$(id -u)" -eq 0 ] || user=$(id -un)
  mkdir -p "$d/sock"
  [ "$(id -u)" -eq 0 ] && chown -R "$user" "$d"
  sql_as "$user" "$bin/initdb" -D "$d/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 > "$d/initdb.log" 2>&1 ||
    { echo "postgresql: initdb failed (see $d/initdb.log)"; return 1; }
  sql_as "$user" "$bin/pg_ctl" -D "$d/data" -l "$d/server.log" -w -t 60 \
    -o "-p $SQL_PG_PORT -c listen_addresses=127.0.0.1 -k $d/sock -c fsync=off" start > /dev/null ||
    { echo "postgresql: did not start (see $d/server.log)"; return 1; }
  # The postmaster leads no process group of its own; its first line names it.
  svc_record postgresql "$(head -1 "$d/data/postmaster.pid")"
  local psql="$bin/psql -q -h 127.0.0.1 -p $SQL_PG_PORT -U postgres -v ON_ERROR_STOP=1"
  $psql -c "CREATE USER zarn PASSWORD 'zarn'" postgres &&
    $psql -c "CREATE DATABASE zarn_test OWNER zarn" postgres ||
    { echo "postgresql: could not create the test database"; return 1; }
  echo "ZARN_PG_URL=postgres://zarn:zarn@127.0.0.1:$SQL_PG_PORT/zarn_test?sslmode=disable" >> "$SQL_ENV"
  echo "postgresql: listening on 127.0.0.1:$SQL_PG_PORT"
}

start_mariadb() {
  local server=/usr/sbin/mariadbd
  [ -x "$server" ] && command -v mariadb-install-db > /dev/null || { echo "mariadb: not installed, not started"; return 1; }
  svc_port_free mariadb "$SQL_MYSQL_PORT" || return 1
  local d=$SQL_DIR/mariadb user=mysql
  [ "$(id -u)" -eq 0 ] || user=$(id -un)
  mkdir -p "$d"
  [ "$(id -u)" -eq 0 ] && chown -R "$user" "$d"
  mariadb-install-db --no-defaults --user="$user" --datadir="$d/data" --auth-root-authentication-method=normal \
    --skip-test-db > "$d/install.log" 2>&1 || { echo "mariadb: install failed (see $d/install.log)"; return 1; }
  setsid "$server" --no-defaults --user="$user" --datadir="$d/data" --port="$SQL_MYSQL_PORT" \
    --bind-address=127.0.0.1 --socket="$d/sock" --pid-file="$d/pid" --skip-log-bin \
    --innodb-flush-log-at-trx-commit=0 > "$d/server.log" 2>&1 < /dev/null &
  svc_record mariadb $!
  wait_port "$SQL_MYSQL_PORT" 60 || { echo "mariadb: did not start (see $d/server.log)"; return 1; }
  mariadb --no-defaults -S "$d/sock" -u root -e "CREATE DATABASE IF NOT EXISTS zarn_test;
    CREATE USER IF NOT EXISTS 'zarn'@'%' IDENTIFIED BY 'zarn';
    GRANT ALL ON zarn_test.* TO 'zarn'@'%';" ||
    { echo "mariadb: could not create the test database"; return 1; }
  echo "ZARN_MYSQL_URL=zarn:zarn@tcp(127.0.0.1:$SQL_MYSQL_PORT)/zarn_test" >> "$SQL_ENV"
  echo "mariadb: listening on 127.0.0.1:$SQL_MYSQL_PORT"
}

start_sql_databases() {
  rm -f "$SQL_ENV"
  mkdir -p "$SQL_DIR"
  local ok=0
  start_postgres || ok=1
  start_mariadb || ok=1
  return $ok
}
# --- end of SQL databases ---------------------------------------------------------------

# --- key-value stores (redis, memcached) -----------------------------------------------
# Throw-away servers on loopback ports, nothing kept on disk; the script tests of
# tests/scripts/redis and tests/scripts/memcached name the same ports in their NAME.env.
# A second Redis, on the local socket $KV_DIR/redis-auth/sock only, requires the password
# "zarn-secret".
KV_DIR=$ZARN_SERVICES_DIR/kv

kv_wait_socket() {  # path seconds: true once the socket file exists
  local left=$2
  while [ "$left" -gt 0 ]; do
    [ -S "$1" ] && return 0
    sleep 1
    left=$((left - 1))
  done
  return 1
}

kv_start_redis_on() {  # port (0: local socket only) name [redis-server options...]
  local port=$1 name=$2
  shift 2
  local d=$KV_DIR/$name
  if [ "$port" != 0 ]; then svc_port_free redis "$port" || return 1; fi
  mkdir -p "$d"
  setsid redis-server --port "$port" --bind 127.0.0.1 --daemonize no --dir "$d" \
    --logfile "$d/server.log" --save "" --appendonly no --unixsocket "$d/sock" "$@" > /dev/null 2>&1 < /dev/null &
  svc_record "redis-$name" $!
  if [ "$port" = 0 ]; then
    kv_wait_socket "$d/sock" 20 && echo "redis: listening on $d/sock" ||
      { echo "redis: did not start (see $d/server.log)"; return 1; }
  else
    wait_port "$port" 20 && echo "redis: listening on 127.0.0.1:$port" ||
      { echo "redis: did not start on $port (see $d/server.log)"; return 1; }
  fi
}

start_redis() {
  command -v redis-server > /dev/null || { echo "redis: not installed, not started"; return 1; }
  local ok=0
  kv_start_redis_on "$KV_REDIS_PORT" redis || ok=1
  kv_start_redis_on 0 redis-auth --requirepass zarn-secret || ok=1
  return $ok
}

start_memcached() {
  command -v memcached > /dev/null || { echo "memcached: not installed, not started"; return 1; }
  svc_port_free memcached "$KV_MEMCACHED_PORT" || return 1
  local d=$KV_DIR/memcached user=nobody
  [ "$(id -u)" -eq 0 ] || user=$(id -un)
  mkdir -p "$d"
  setsid memcached -l 127.0.0.1 -p "$KV_MEMCACHED_PORT" -U 0 -m 64 -u "$user" > "$d/server.log" 2>&1 < /dev/null &
  svc_record memcached $!
  wait_port "$KV_MEMCACHED_PORT" 20 && echo "memcached: listening on 127.0.0.1:$KV_MEMCACHED_PORT" ||
    { echo "memcached: did not start (see $d/server.log)"; return 1; }
}
# --- end of key-value stores ------------------------------------------------------------

# --- etcd -------------------------------------------------------------------------------
# One throw-away member on loopback ports with its data in the services folder; the script
# tests of tests/scripts/etcd name the client port in NAME.env.
ETCD_DIR=$ZARN_SERVICES_DIR/etcd

start_etcd() {
  command -v etcd > /dev/null || { echo "etcd: not installed, not started"; return 1; }
  svc_port_free etcd "$ETCD_CLIENT_PORT" && svc_port_free etcd "$ETCD_PEER_PORT" || return 1
  local url=http://127.0.0.1:$ETCD_CLIENT_PORT left=30
  mkdir -p "$ETCD_DIR"
  setsid etcd --name zarn-etcd --data-dir "$ETCD_DIR/data" \
    --listen-client-urls "$url" --advertise-client-urls "$url" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-cluster "zarn-etcd=http://127.0.0.1:$ETCD_PEER_PORT" \
    > "$ETCD_DIR/server.log" 2>&1 < /dev/null &
  svc_record etcd $!
  while [ "$left" -gt 0 ]; do
    if curl -fsS -m 2 "$url/health" > /dev/null 2>&1; then
      echo "etcd: listening on 127.0.0.1:$ETCD_CLIENT_PORT"
      return 0
    fi
    sleep 1
    left=$((left - 1))
  done
  echo "etcd: did not start (see $ETCD_DIR/server.log)"
  return 1
}
# --- end of etcd ------------------------------------------------------------------------

# --- test peers (MongoDB, SQL Server) --------------------------------------------------
# Protocol-level stand-ins from tests/support/, in memory and gone when stopped:
# mongo_peer.py (MongoDB wire protocol over mongomock) on 127.0.0.1:27217 and tds_peer.py
# (TDS 7.4 over SQLite) on 127.0.0.1:21433; the script tests name the same ports in their
# NAME.env. They need Debian's Python with python3-bson and python3-mongomock, not whatever
# python3 comes first on PATH.
PEER_DIR=$ZARN_SERVICES_DIR/peers

start_py_peer() {  # name port: tests/support/NAME.py listening on PORT
  local name=$1 port=$2 root
  root=$(cd "$here/.." && pwd)
  svc_port_free "$name" "$port" || return 1
  mkdir -p "$PEER_DIR"
  setsid /usr/bin/python3 "$root/tests/support/$name.py" "$port" > "$PEER_DIR/$name.log" 2>&1 < /dev/null &
  svc_record "$name" $!
  if wait_port "$port" 30; then
    echo "$name: listening on 127.0.0.1:$port"
  else
    echo "$name: did not start (see $PEER_DIR/$name.log)"
    return 1
  fi
}
# --- end of test peers ------------------------------------------------------------------

# --- kafka and rocketmq test peers -------------------------------------------------------
# Protocol-level stand-ins from tests/support/, in memory: kafka_peer.py (one Kafka broker)
# on 127.0.0.1:29092 and rocketmq_peer.py (a RocketMQ name server on 127.0.0.1:29876 and a
# broker on 127.0.0.1:29911, one process). Each writes a log that its script tests read (at
# the path their NAME.env names) and a ready file once it listens. Debian's Python runs them:
# the Kafka record codecs come from its python3-kafka.
KAFKA_DIR=$ZARN_SERVICES_DIR/kafka
ROCKETMQ_DIR=$ZARN_SERVICES_DIR/rocketmq

start_log_peer() {  # name folder wait-port ports...: tests/support/NAME.py PORTS... LOG READY
  local name=$1 dir=$2 port=$3 root p
  shift 3
  root=$(cd "$here/.." && pwd)
  for p in "$@"; do svc_port_free "$name" "$p" || return 1; done
  mkdir -p "$dir"
  setsid /usr/bin/python3 "$root/tests/support/$name.py" "$@" "$dir/peer.log" "$dir/ready" \
    > "$dir/console.log" 2>&1 < /dev/null &
  svc_record "$name" $!
  if wait_port "$port" 30; then
    echo "$name: listening on 127.0.0.1:$*"
  else
    echo "$name: did not start (see $dir/console.log)"
    return 1
  fi
}
# --- end of kafka and rocketmq test peers ------------------------------------------------

# One server that fails to start must not keep the others from starting; its own tests
# then fail and say why. The exit status says whether every server started.
failed=0
start_redis || failed=1
start_memcached || failed=1
start_sql_databases || failed=1
start_rabbitmq || failed=1
start_activemq || failed=1
start_etcd || failed=1
start_py_peer mongo_peer 27217 || failed=1
start_py_peer tds_peer 21433 || failed=1
start_log_peer kafka_peer "$KAFKA_DIR" 29092 29092 || failed=1
start_log_peer rocketmq_peer "$ROCKETMQ_DIR" 29911 29876 29911 || failed=1

exit $failed
