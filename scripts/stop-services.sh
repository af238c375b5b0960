#!/usr/bin/env bash
# Stops exactly the servers start-services.sh started in this run (see services-lib.sh) and
# removes their folder. Run by hand, it does nothing while a test run holds the lock.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/services-lib.sh"

if ! svc_may_act owner; then
  echo "the servers in $ZARN_SERVICES_DIR belong to another test run: left running" >&2
  exit 1
fi

# --- SQL databases (postgresql, mariadb) ------------------------------------------------
# A fast shutdown first, so PostgreSQL removes its shared memory; whatever is left is ended
# by its recorded process number below.
stop_postgres() {
  local bin data=$ZARN_SERVICES_DIR/sql/pg/data
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -f "$data/postmaster.pid" ] && [ -n "$bin" ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop > /dev/null 2>&1
  else
    "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop > /dev/null 2>&1
  fi
}
# --- end of SQL databases ---------------------------------------------------------------

stop_postgres
svc_stop_recorded
rm -rf "$ZARN_SERVICES_DIR"
exit 0
