#!/usr/bin/env bash
# A throwaway high-availability group under the automatic failover manager
# (pg_auto_failover): a monitor and two data nodes on loopback, sharing one
# private socket directory, run as an unprivileged user (the server refuses
# root). The manager makes the second node a standby of the first and sets
# up synchronous replication itself; this script never promotes anything.
#
#   scripts/pg-ha.sh start DIR         make and start the three; returns once
#                                      one node is primary and the other its
#                                      synchronous secondary; prints shell
#                                      exports: DQAPI_HA_URI (the manager's
#                                      multi-host URI with the queue role
#                                      added) and DQAPI_HA_MANAGER_URI (the
#                                      URI as the manager prints it)
#   scripts/pg-ha.sh kill-primary DIR  SIGKILL the primary's server and its
#                                      keeper (the process that runs it for
#                                      the manager); returns once the manager
#                                      has promoted the other node and it takes
#                                      writes; prints "failover NODE1 -> NODE2
#                                      in N s"
#   scripts/pg-ha.sh rejoin DIR        start the keeper of every killed node
#                                      again; returns once it is the primary's
#                                      synchronous secondary (the manager
#                                      rewinds it first) and holds every
#                                      commit the primary confirmed alone
#   scripts/pg-ha.sh state DIR         the manager's view: one line per node,
#                                      "NAME PORT REPORTED-STATE GOAL-STATE"
#   scripts/pg-ha.sh stop DIR          SIGKILL whatever of it still runs
#
# Every wait is on the manager's state or a node's answer, each bounded by
# HA_WAIT_SECONDS (default 180). The queue role is dqtest with a throwaway
# password for this group only; the manager's own roles and the servers'
# superuser are trusted on loopback.
set -euo pipefail

usage="usage: pg-ha.sh start|kill-primary|rejoin|state|stop DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
limit=${HA_WAIT_SECONDS:-180}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pgbin/postgres" ] || { echo "no PostgreSQL server binaries found" >&2; exit 1; }
command -v pg_autoctl >/dev/null || { echo "pg_autoctl is not installed" >&2; exit 1; }
nodes="node1 node2"

pguser=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  pguser=dqapi-pg
  id "$pguser" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$pguser"
fi
# The manager keeps its configuration and state under the XDG directories:
# inside DIR, so that nothing outlives the group.
run_as_prefix=(env "HOME=$dir" "XDG_CONFIG_HOME=$dir/xdg/config" "XDG_DATA_HOME=$dir/xdg/data"
               "XDG_RUNTIME_DIR=$dir/xdg/run" "PGHOST=$dir/sock" "PATH=$pgbin:/usr/bin:/bin")
[ "$(id -u)" -ne 0 ] || run_as_prefix=(setpriv --reuid="$pguser" --regid="$pguser" --init-groups -- "${run_as_prefix[@]}")
run_as() { "${run_as_prefix[@]}" "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_of() { cat "$dir/$1.port"; }
psql_() {
  local name=$1 db=$2; shift 2
  run_as "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$(port_of "$name")" -d "$db" "$@"
}
monitor_uri() { echo "postgres://autoctl_node@127.0.0.1:$(port_of monitor)/pg_auto_failover?sslmode=disable"; }
state() {
  psql_ monitor pg_auto_failover \
    -c "SELECT nodename, nodeport, reportedstate, goalstate FROM pgautofailover.node ORDER BY nodename" \
    -F ' ' 2>/dev/null
}
# until WHAT COMMAND...: runs COMMAND until it succeeds, for at most the limit.
until_() {
  local what=$1 deadline=$((SECONDS + limit)); shift
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "pg-ha.sh: no $what within $limit s; the manager's view:" >&2
      state >&2 || true
      exit 1
    fi
    sleep 0.2
  done
}
# A group at rest: every node reports the state it was given, one of them
# primary and the other secondary.
settled() {
  local s
  s=$(state) || return 1
  [ "$(awk '$3 == $4 && $3 == "primary"' <<<"$s" | wc -l)" = 1 ] &&
    [ "$(awk '$3 == $4 && $3 == "secondary"' <<<"$s" | wc -l)" = 1 ]
}
primary() { state | awk '$3 == "primary" && $4 == "primary" {print $1}'; }
# caught_up PRIMARY LSN: a standby of PRIMARY flushed its log past LSN.
caught_up() {
  [ "$(psql_ "$1" postgres -c "SELECT count(*) FROM pg_stat_replication WHERE flush_lsn >= '$2'")" -ge 1 ] 2>/dev/null
}
writable() { [ "$(psql_ "$1" postgres -c 'SELECT pg_is_in_recovery()' 2>/dev/null)" = f ]; }
# promoted NODE: the manager made NODE the primary (without a standby for
# now, or with one) and the server takes writes.
promoted() {
  state | awk -v n="$1" '$1 == n && $3 == $4 && ($3 == "single" || $3 == "wait_primary" || $3 == "primary") {ok = 1} END {exit !ok}' &&
    writable "$1"
}

# Settings every server of the group starts with; the automatic
# configuration the manager writes would take a quarter of the machine's
# memory for each and listen on every address.
server_settings() {
  cat <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/sock'
shared_buffers = '32MB'
maintenance_work_mem = '64MB'
work_mem = '4MB'
effective_cache_size = '256MB'
max_connections = 200
EOF
}
# initdb NAME: an empty server for the manager to take over. Our settings
# go into postgresql.auto.conf, read after the manager's include.
initdb_() {
  run_as "$pgbin/initdb" -D "$dir/$1" --auth-local=trust --auth-host=reject -E UTF8 --no-locale \
    --data-checksums >"$dir/$1.initdb.log" 2>&1
  server_settings | run_as tee -a "$dir/$1/postgresql.auto.conf" >/dev/null
  # The manager appends the rules for its own roles after these.
  printf 'local all all trust\nhost dqtest dqtest 127.0.0.1/32 scram-sha-256\n' |
    run_as tee "$dir/$1/pg_hba.conf" >/dev/null
}
# keeper NAME: the manager's service for one server, in a session of its
# own so that kill-primary can end it with everything it started.
keeper() {
  setsid bash -c 'echo $$ >"$1"; shift; exec "$@"' keeper "$dir/$1.keeper" \
    "${run_as_prefix[@]}" pg_autoctl run --pgdata "$dir/$1" >>"$dir/$1.log" 2>&1 </dev/null &
  until_ "keeper pid for $1" test -s "$dir/$1.keeper"
}
# names PID TEXT: the process PID runs with TEXT in its command line.
names() { ps -o args= -p "$1" 2>/dev/null | grep -qF -- "$2"; }
alive() { [ -s "$dir/$1.keeper" ] && names "$(cat "$dir/$1.keeper")" "$dir/$1"; }
# kill_node NAME: SIGKILL the keeper's session and the server with its
# children; returns once none of them is left.
kill_node() {
  local name=$1 pids="" pm k
  # The server's children first: once it is dead they are init's, and some
  # (the monitor's health check worker) outlive it. A pid is taken only
  # from a process that names the node's directory, never a stale file's.
  if [ -s "$dir/$name/postmaster.pid" ]; then
    pm=$(head -n 1 "$dir/$name/postmaster.pid")
    names "$pm" "$dir/$name" && pids="$pm $(pgrep -P "$pm" | tr '\n' ' ' || true)"
  fi
  if [ -s "$dir/$name.keeper" ]; then
    k=$(cat "$dir/$name.keeper")
    names "$k" "$dir/$name" && { kill -KILL -- "-$k" 2>/dev/null || true; pids="$pids $k"; }
    rm -f "$dir/$name.keeper"
  fi
  # shellcheck disable=SC2086
  [ -z "${pids// /}" ] || kill -KILL $pids 2>/dev/null || true
  # A zombie is gone: its parent may be long dead, its reaping not ours.
  gone() {
    local p s
    for p in $pids; do
      s=$(ps -o stat= -p "$p" | tr -d ' ') && [ "${s#Z}" = "$s" ] && return 1
    done
    return 0
  }
  until_ "end of the processes of $name" gone
}

case "$cmd" in
start)
  # A socket's path has room for 107 bytes: DIR/sock/.s.PGSQL.NNNNN.lock.
  [ ${#dir} -le 80 ] || { echo "pg-ha.sh: DIR is longer than 80 bytes: $dir" >&2; exit 1; }
  mkdir -p "$dir/sock" "$dir/xdg/config" "$dir/xdg/data" "$dir/xdg/run"
  chmod 0755 "$dir"
  chmod 0700 "$dir/xdg/run"
  [ "$(id -u)" -eq 0 ] && chown -R "$pguser" "$dir"
  for name in monitor $nodes; do free_port >"$dir/$name.port"; done
  initdb_ monitor
  run_as pg_autoctl create monitor --pgdata "$dir/monitor" --pgport "$(port_of monitor)" \
    --hostname 127.0.0.1 --auth trust --no-ssl >>"$dir/monitor.log" 2>&1
  # The monitor would start its server on every address (on the command
  # line, which no setting file overrides).
  run_as pg_autoctl config set --pgdata "$dir/monitor" postgresql.listen_addresses 127.0.0.1 >/dev/null
  keeper monitor
  until_ "monitor" psql_ monitor pg_auto_failover -c 'SELECT 1' >/dev/null 2>&1
  # A failover in seconds rather than the defaults' 40 or so: a node is
  # checked every second and taken for lost 5 s after its last report, and
  # the standby waits 5 s (not 30) for a lost primary to step down. A keeper
  # reports about once a second, so a busy machine does not fail over.
  for setting in health_check_period=1000 health_check_timeout=2000 health_check_retry_delay=500 \
                 node_considered_unhealthy_timeout=5000 primary_demote_timeout=5000; do
    psql_ monitor pg_auto_failover -c "ALTER SYSTEM SET pgautofailover.${setting%=*} = ${setting#*=}"
  done
  psql_ monitor pg_auto_failover -c 'SELECT pg_reload_conf()' >/dev/null
  for name in $nodes; do
    [ "$name" = node1 ] && initdb_ node1
    run_as pg_autoctl create postgres --pgdata "$dir/$name" --pgport "$(port_of "$name")" \
      --listen 127.0.0.1 --hostname 127.0.0.1 --name "$name" --dbname dqtest --auth trust --no-ssl \
      --monitor "$(monitor_uri)" >>"$dir/$name.log" 2>&1
    keeper "$name"
    if [ "$name" = node1 ]; then
      until_ "single node1" promoted node1
      psql_ node1 postgres -c "CREATE ROLE dqtest LOGIN PASSWORD 'dqtest-pw'" \
                           -c "ALTER DATABASE dqtest OWNER TO dqtest"
      psql_ node1 dqtest -c "ALTER SCHEMA public OWNER TO dqtest"
    fi
  done
  until_ "primary with a synchronous secondary" settled
  uri=$(run_as pg_autoctl show uri --formation default --monitor "$(monitor_uri)")
  echo "export DQAPI_HA_MANAGER_URI='$uri'"
  echo "export DQAPI_HA_URI='${uri/:\/\//://dqtest:dqtest-pw@}'"
  ;;
kill-primary)
  old=$(primary)
  [ -n "$old" ] || { echo "pg-ha.sh: no primary to kill; the manager's view:" >&2; state >&2; exit 1; }
  new=$(state | awk -v o="$old" '$1 != o {print $1}')
  began=$SECONDS
  kill_node "$old"
  until_ "promotion of $new" promoted "$new"
  echo "failover $old -> $new in $((SECONDS - began)) s"
  ;;
rejoin)
  for name in $nodes; do alive "$name" || keeper "$name"; done
  until_ "primary with a synchronous secondary" settled
  # The primary confirmed its commits alone while it had no standby; the
  # manager calls the standby secondary once it is close behind, not once
  # it holds them all. Only when it flushed past the primary's position of
  # now is a failover sure to keep every commit confirmed until then.
  p=$(primary)
  lsn=$(psql_ "$p" postgres -c 'SELECT pg_current_wal_lsn()')
  until_ "secondary that holds the commits of $p up to $lsn" caught_up "$p" "$lsn"
  ;;
state)
  state
  ;;
stop)
  for name in $nodes monitor; do
    if [ -d "$dir/$name" ]; then kill_node "$name"; fi
  done
  ;;
*) echo "$usage" >&2; exit 2 ;;
esac
