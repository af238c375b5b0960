#!/usr/bin/env bash
# Starts, on loopback ports, every server the test suite needs. None yet: the connector
# tests that need servers come with their modules.
set -euo pipefail
# --- message queues (rabbitmq, activemq) -----------------------------------------------
# Both brokers run from a throw-away folder on loopback ports; the script tests of
# tests/scripts/mq read the same ports from their NAME.env files.
MQ_DIR=${ZARN_MQ_DIR:-/tmp/zarn-mq-services}
MQ_AMQP_PORT=55672
MQ_STOMP_PORT=61623

mq_wait_port() {  # port seconds: true once something listens there
  local port=$1 left=$2
  while [ "$left" -gt 0 ]; do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 1
    left=$((left - 1))
  done
  return 1
}

start_rabbitmq() {
  local bin=/usr/lib/rabbitmq/bin/rabbitmq-server
  [ -x "$bin" ] || { echo "rabbitmq-server not installed: skipped"; return 0; }
  if mq_wait_port "$MQ_AMQP_PORT" 1; then echo "rabbitmq: already listening on $MQ_AMQP_PORT"; return 0; fi
  local d=$MQ_DIR/rabbitmq
  rm -rf "$d" && mkdir -p "$d/mnesia" "$d/log" "$d/home"
  echo "[]." > "$d/enabled_plugins"
  (
    export HOME=$d/home RABBITMQ_NODENAME=zarnmq@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$MQ_AMQP_PORT RABBITMQ_DIST_PORT=$((MQ_AMQP_PORT + 1))
    export RABBITMQ_MNESIA_BASE=$d/mnesia RABBITMQ_LOG_BASE=$d/log
    export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins RABBITMQ_PID_FILE=$d/pid
    export ERL_EPMD_ADDRESS=127.0.0.1
    setsid "$bin" > "$d/log/console.log" 2>&1 < /dev/null &
    echo $! > "$d/launcher.pid"
  )
  if mq_wait_port "$MQ_AMQP_PORT" 90; then
    echo "rabbitmq: listening on 127.0.0.1:$MQ_AMQP_PORT"
  else
    echo "rabbitmq: did not start (see $d/log)"
    return 1
  fi
}

start_activemq() {
  local jar=/usr/share/activemq/bin/activemq.jar
  [ -f "$jar" ] || { echo "activemq not installed: skipped"; return 0; }
  if mq_wait_port "$MQ_STOMP_PORT" 1; then echo "activemq: already listening on $MQ_STOMP_PORT"; return 0; fi
  local d=$MQ_DIR/activemq
  rm -rf "$d" && mkdir -p "$d/conf" "$d/data" "$d/tmp"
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
    echo $! > "$d/pid"
  )
  if mq_wait_port "$MQ_STOMP_PORT" 90; then
    echo "activemq: listening on 127.0.0.1:$MQ_STOMP_PORT (stomp)"
  else
    echo "activemq: did not start (see $d/console.log)"
    return 1
  fi
}
# --- end of message queues --------------------------------------------------------------

start_rabbitmq
start_activemq

exit 0
