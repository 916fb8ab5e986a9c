#!/usr/bin/env bash
# A throwaway connection pooler (PgBouncer) in front of the test server of
# scripts/pg-test-server.sh, on loopback, run as an unprivileged user.
#
#   scripts/pg-pooler.sh start DIR PGPORT [PID]
#       start a pooler with its files in DIR for the server on 127.0.0.1
#       port PGPORT; prints the test URIs as shell exports. Two databases
#       lead to the server's dqtest: dqtest_session (session mode) and
#       dqtest_tx (transaction mode), each with a pool of 20 server
#       connections. With PID, a watch stops the pooler and removes DIR once
#       process PID has ended.
#   scripts/pg-pooler.sh stop DIR    stop it
#
# Idle server connections close after a second: a test that waits for the
# server's dqapi sessions to end (durability_test.cpp) is not held up by
# those the pooler would keep.
#
# As root the pooler runs as the user dqapi-pg (the test server's), which
# must be able to reach DIR. The roles and passwords are the test server's
# throwaway ones.
set -euo pipefail

cmd=${1:?usage: pg-pooler.sh start DIR PGPORT [PID] | stop DIR}
dir=${2:?usage: pg-pooler.sh start DIR PGPORT [PID] | stop DIR}
bouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)

. "$(dirname "${BASH_SOURCE[0]}")/pg-user.sh"

case "$cmd" in
start)
  pgport=${3:?usage: pg-pooler.sh start DIR PGPORT [PID]}
  [ -x "$bouncer" ] || { echo "pg-pooler: pgbouncer is not installed (scripts/install-deps.sh test)" >&2; exit 1; }
  mkdir -p "$dir"
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$pguser" "$dir"
  if ! run_as test -w "$dir" -a -x "$dir"; then
    echo "pg-pooler: the pooler runs as $pguser, who cannot reach $dir; use a DIR under /tmp" >&2
    exit 1
  fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  server="host=127.0.0.1 port=$pgport dbname=dqtest pool_size=20"
  cat >"$dir/users.txt" <<EOF
"dqtest" "dqtest-pw"
"dqother" "dqother-pw"
"dqadmin" "dqadmin-pw"
"dqnone" "dqnone-pw"
EOF
  cat >"$dir/pgbouncer.ini" <<EOF
[databases]
dqtest_session = $server pool_mode=session
dqtest_tx = $server pool_mode=transaction
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/users.txt
pidfile = $dir/pgbouncer.pid
logfile = $dir/pgbouncer.log
max_client_conn = 1000
default_pool_size = 20
max_db_connections = 20
server_login_retry = 1
server_idle_timeout = 1
EOF
  [ "$(id -u)" -eq 0 ] && chown "$pguser" "$dir/users.txt" "$dir/pgbouncer.ini"
  chmod 0600 "$dir/users.txt"
  if ! run_as "$bouncer" -d -q "$dir/pgbouncer.ini"; then
    echo "pg-pooler: pgbouncer did not start:" >&2
    tail -n 20 "$dir/pgbouncer.log" >&2 2>/dev/null || true
    exit 1
  fi
  for _ in $(seq 1 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
  done
  if [ -n "${4:-}" ]; then
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    # As pg-test-server.sh: a session of its own, none of our descriptors.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"; rm -rf "$3"' \
      watch "$4" "$self" "$dir" </dev/null >/dev/null 2>&1 &
  fi
  base="127.0.0.1:$port"
  echo "export DQAPI_TEST_POOL_SESSION_URI='postgresql://dqtest:dqtest-pw@$base/dqtest_session?connect_timeout=5'"
  echo "export DQAPI_TEST_POOL_TX_URI='postgresql://dqtest:dqtest-pw@$base/dqtest_tx?connect_timeout=5'"
  echo "export DQAPI_TEST_POOL_SESSION_OTHER_URI='postgresql://dqother:dqother-pw@$base/dqtest_session?connect_timeout=5'"
  echo "export DQAPI_TEST_POOL_TX_OTHER_URI='postgresql://dqother:dqother-pw@$base/dqtest_tx?connect_timeout=5'"
  ;;
stop)
  if [ -f "$dir/pgbouncer.pid" ]; then
    pid=$(cat "$dir/pgbouncer.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  ;;
*) echo "usage: pg-pooler.sh start DIR PGPORT [PID] | stop DIR" >&2; exit 2 ;;
esac
