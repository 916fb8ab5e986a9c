#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, on loopback and a private
# socket directory, run as an unprivileged user (the server refuses root).
#
#   scripts/pg-test-server.sh start DIR [PID]
#       start a server with its files in DIR; prints the test URIs as shell
#       exports. With PID, a watch stops the server and removes DIR once
#       process PID has ended, so that a test killed before it could stop
#       its server leaves nothing running.
#   scripts/pg-test-server.sh stop DIR    stop it
#
# As root the server runs as the user dqapi-pg, which must be able to reach
# DIR: a DIR under a home of mode 0700 (/root/...) fails with that reason.
#
# Roles: dqtest (the queue user, password auth over TCP, owner of the
# database) and dqother (a second user, for access tests), both members of
# dq_client, made here as dqadmin setup would make it; dqadmin (a role that
# may create roles, to run dqadmin setup as); dqnone (a login that is no
# member of dq_client). Passwords are throwaway values for this test server
# only.
set -euo pipefail

cmd=${1:?usage: pg-test-server.sh start|stop DIR}
dir=${2:?usage: pg-test-server.sh start|stop DIR}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pgbin/postgres" ] || { echo "no PostgreSQL server binaries found" >&2; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/pg-user.sh"

case "$cmd" in
start)
  mkdir -p "$dir"
  data="$dir/data"
  sock="$dir/sock"
  mkdir -p "$sock"
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$pguser" "$dir" "$sock"
  if ! run_as test -w "$dir" -a -x "$dir"; then
    blocked=$dir
    while [ "$blocked" != / ] && run_as test -x "$(dirname "$blocked")"; do blocked=$(dirname "$blocked"); done
    echo "pg-test-server: the server runs as $pguser, who cannot reach $dir" \
         "($(dirname "$blocked") is closed to it: $(stat -c '%A %U' "$(dirname "$blocked")")); use a DIR under /tmp" >&2
    exit 1
  fi
  if ! run_as "$pgbin/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
       -E UTF8 --no-locale >"$dir/initdb.log" 2>&1; then
    echo "pg-test-server: initdb failed in $data:" >&2
    tail -n 20 "$dir/initdb.log" >&2
    exit 1
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  if ! run_as "$pgbin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 60 \
       -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$sock -c fsync=on -c max_connections=200" \
       start >/dev/null; then
    echo "pg-test-server: the server did not start:" >&2
    tail -n 20 "$dir/server.log" >&2
    exit 1
  fi
  if [ -n "${3:-}" ]; then
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    # Its own session and no open descriptor of ours, so that the caller's
    # pipe ends with this script and the watch outlives a killed caller.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"; rm -rf "$3"' \
      watch "$3" "$self" "$dir" </dev/null >/dev/null 2>&1 &
  fi
  psql_() { run_as "$pgbin/../bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres "$@"; }
  psql_ -d postgres -c "CREATE ROLE dqtest LOGIN PASSWORD 'dqtest-pw'" \
        -c "CREATE ROLE dqother LOGIN PASSWORD 'dqother-pw'" \
        -c "CREATE ROLE dqadmin LOGIN CREATEROLE PASSWORD 'dqadmin-pw'" \
        -c "CREATE ROLE dqnone LOGIN PASSWORD 'dqnone-pw'" \
        -c "CREATE ROLE dq_client NOLOGIN" \
        -c "GRANT dq_client TO dqtest, dqother" \
        -c "CREATE DATABASE dqtest OWNER dqtest"
  psql_ -d dqtest -c "GRANT ALL ON SCHEMA public TO dqother, dqadmin"
  echo "$port" >"$dir/port"
  echo "export DQAPI_TEST_PG_URI='postgresql://dqtest:dqtest-pw@127.0.0.1:$port/dqtest?connect_timeout=5'"
  echo "export DQAPI_TEST_PG_OTHER_URI='postgresql://dqother:dqother-pw@127.0.0.1:$port/dqtest?connect_timeout=5'"
  echo "export DQAPI_TEST_PG_ADMIN_URI='postgresql://dqadmin:dqadmin-pw@127.0.0.1:$port/dqtest?connect_timeout=5'"
  echo "export DQAPI_TEST_PG_NONE_URI='postgresql://dqnone:dqnone-pw@127.0.0.1:$port/dqtest?connect_timeout=5'"
  echo "export DQAPI_TEST_PG_CTL='$pgbin/pg_ctl -D $data'"
  echo "export DQAPI_TEST_PG_RUNAS='$pguser'"
  ;;
stop)
  [ -d "$dir/data" ] && run_as "$pgbin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  ;;
*) echo "usage: pg-test-server.sh start|stop DIR" >&2; exit 2 ;;
esac
