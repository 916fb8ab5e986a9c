#!/usr/bin/env bash
# A throwaway PostgreSQL primary with a synchronous streaming standby, for the
# failover test: both on loopback with private socket directories, run as an
# unprivileged user (the server refuses root), the standby made from the
# primary with pg_basebackup -R.
#
#   scripts/pg-standby.sh start DIR [PID]
#                                       start both; prints shell exports:
#                                       DQAPI_PAIR_URI (one URI naming both
#                                       hosts, reaching whichever is writable);
#                                       with PID, a watch stops both and
#                                       removes DIR once process PID ended
#                                       (a test killed before its cleanup)
#   scripts/pg-standby.sh failover DIR  what an operator does when the primary
#                                       is lost: stop it dead (-m immediate),
#                                       promote the standby, and clear its
#                                       synchronous_standby_names (it has no
#                                       standby of its own to wait for)
#   scripts/pg-standby.sh stop DIR      stop whatever still runs
#
# The queue role is dqtest, with a throwaway password for this server only.
set -euo pipefail

cmd=${1:?usage: pg-standby.sh start|failover|stop DIR}
dir=${2:?usage: pg-standby.sh start|failover|stop DIR}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pgbin/postgres" ] || { echo "no PostgreSQL server binaries found" >&2; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/pg-user.sh"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# server NAME: start the server whose files are DIR/NAME, on its recorded port.
server() {
  run_as "$pgbin/pg_ctl" -D "$dir/$1" -l "$dir/$1.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$(cat "$dir/$1.port") -c unix_socket_directories=$dir/sock-$1" \
    start >/dev/null
}
psql_() {
  local name=$1; shift
  run_as "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$dir/sock-$name" -p "$(cat "$dir/$name.port")" \
    -U postgres "$@"
}

case "$cmd" in
start)
  mkdir -p "$dir/sock-primary" "$dir/sock-standby"
  chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$pguser" "$dir" "$dir/sock-primary" "$dir/sock-standby"
  run_as "$pgbin/initdb" -D "$dir/primary" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --no-locale >"$dir/initdb.log" 2>&1
  free_port >"$dir/primary.port"
  free_port >"$dir/standby.port"
  if [ -n "${3:-}" ]; then
    self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    # As in pg-test-server.sh: a session of its own, none of our descriptors.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"; rm -rf "$3"' \
      watch "$3" "$self" "$dir" </dev/null >/dev/null 2>&1 &
  fi
  server primary
  psql_ primary -d postgres -c "CREATE ROLE dqtest LOGIN PASSWORD 'dqtest-pw'" \
                -c "CREATE DATABASE dqtest OWNER dqtest"
  run_as "$pgbin/pg_basebackup" -h "$dir/sock-primary" -p "$(cat "$dir/primary.port")" -U postgres \
    -D "$dir/standby" -R -X stream -c fast >"$dir/basebackup.log" 2>&1
  # In the files, not on the command line, so that the operator's ALTER
  # SYSTEM on the promoted server can change it; set only now, as every
  # commit on the primary waits for a standby from here on.
  for name in primary standby; do
    echo "synchronous_standby_names = '*'" | run_as tee -a "$dir/$name/postgresql.conf" >/dev/null
  done
  server standby
  psql_ primary -d postgres -c "SELECT pg_reload_conf()" >/dev/null
  # Sends to a forced queue wait for the standby: it must be synchronous first.
  for _ in $(seq 1 120); do
    [ "$(psql_ primary -d postgres -c "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'")" = 1 ] && break
    sleep 0.5
  done
  [ "$(psql_ primary -d postgres -c "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'")" = 1 ] ||
    { echo "the standby did not become synchronous" >&2; exit 1; }
  echo "export DQAPI_PAIR_URI='postgresql://dqtest:dqtest-pw@127.0.0.1:$(cat "$dir/primary.port"),127.0.0.1:$(cat "$dir/standby.port")/dqtest?connect_timeout=5&target_session_attrs=read-write'"
  ;;
failover)
  run_as "$pgbin/pg_ctl" -D "$dir/primary" -m immediate -w stop >/dev/null
  run_as "$pgbin/pg_ctl" -D "$dir/standby" -w -t 60 promote >/dev/null
  psql_ standby -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" >/dev/null
  ;;
stop)
  for name in primary standby; do
    [ -d "$dir/$name" ] && run_as "$pgbin/pg_ctl" -D "$dir/$name" -m immediate -w stop >/dev/null 2>&1 || true
  done
  ;;
*) echo "usage: pg-standby.sh start|failover|stop DIR" >&2; exit 2 ;;
esac
