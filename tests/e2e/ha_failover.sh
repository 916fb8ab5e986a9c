#!/bin/bash
# Queues through two failovers made by the automatic failover manager
# (pg-ha.sh): the systems line is the multi-host URI the manager gives.
# Producers and consumers run on forced, durable-mode and relaxed queues,
# keyed and not, while the primary's server and keeper are killed and the
# manager promotes the standby, then again once the killed node is back as
# the standby. Consumers of one more queue wait, empty, across both. On the
# forced and durable-mode queues every send answered 0 is received exactly
# once; on every queue nothing arrives that was never sent, and every
# process ends by itself; no waiting receive ever fails.
#   ha_failover.sh PG-HA-SCRIPT FAILOVER-REXX   (under run-isolated.sh)
# Exits 77 (skipped) when the server binaries or the manager are missing.
set -u
ha=$1
rexx=$2
ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || { echo "skipped: no PostgreSQL server binaries"; exit 77; }
command -v pg_autoctl >/dev/null || { echo "skipped: pg_autoctl (pg-auto-failover-cli) is not installed"; exit 77; }
dir=$DQAPI_HOME
group=""
pids=""
producer_pids=""
# Every process this test started, by its pid, then the group.
cleanup() {
  trap - EXIT INT TERM
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -TERM $pids 2>/dev/null
  [ -z "$group" ] || { env -u LD_PRELOAD "$ha" stop "$group"; rm -rf "$group"; }
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# psql and the manager's tools need no sanitizer runtime.
ha_() { env -u LD_PRELOAD "$ha" "$@"; }
# A port that another process takes between its choice and the server's
# start fails the start: a second group, on other ports, is tried once.
for attempt in 1 2; do
  group=$(mktemp -d "${TMPDIR:-/tmp}/dqapi-ha.XXXXXX")
  exports=$(ha_ start "$group") && break
  echo "the failover group did not start (attempt $attempt)"
  ha_ stop "$group"
  rm -rf "$group"
  group=""
done
[ -n "$group" ] || { echo "FAIL the failover group did not start"; exit 1; }
eval "$exports"
echo "default $DQAPI_HA_URI" >"$dir/systems"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# A hang guard only: each process ends by itself long before this.
run() { timeout 600 "$REGINA" "$rexx" "$@"; }
# start OUT ARGS...: run ARGS in the background, output to OUT; $! is the
# guard's pid, which passes a TERM on to the procedure.
start() {
  local out=$1; shift
  timeout 600 "$REGINA" "$rexx" "$@" >"$out" 2>&1 &
  pids="$pids $!"
}
# limit SECONDS WHAT COMMAND...: COMMAND until it succeeds, or a failure.
limit() {
  local deadline=$((SECONDS + $1)) what=$2; shift 2
  until "$@"; do
    [ $SECONDS -lt "$deadline" ] || { fail "no $what within the time limit"; return 1; }
    sleep 0.2
  done
}

# QUEUE KIND PRODUCERS CONSUMERS; WAITQ gets its entries only after both
# failovers, so its consumers wait across them.
queues="FQ forced 2 2
FKQ forced-keyed 2 2
DQ durable 2 1
RKQ relaxed-keyed 1 1
WAITQ forced 0 2"
exact="FQ FKQ DQ WAITQ"
flag=$dir/producers.stop
while read -r q kind producers consumers; do
  run create "$q" "$kind" || fail "create $q"
  for c in $(seq 1 "$consumers"); do start "$dir/$q.c$c" consume "$q" "$kind"; done
  for p in $(seq 1 "$producers"); do
    start "$dir/$q.p$p" produce "$q" $((p * 1000000 + 1)) "until:$flag" "$kind"
    producer_pids="$producer_pids $!"
  done
done <<<"$queues"

# sent_at_least N: every producer has N more sends answered 0 than at its
# mark (the counts when mark ran).
mark() { for f in "$dir"/*.p[0-9]; do grep -c '^sent' "$f" >"$f.mark"; done; }
sent_at_least() {
  local f
  for f in "$dir"/*.p[0-9]; do
    [ "$(grep -c '^sent' "$f")" -ge $(($(cat "$f.mark") + $1)) ] || return 1
  done
}
mark
limit 180 "sends before the first failover" sent_at_least 50
for round in 1 2; do
  [ $round = 1 ] || ha_ rejoin "$group" || fail "the killed node did not rejoin"
  mark
  ha_ kill-primary "$group" || fail "failover $round"
  mark
  limit 180 "sends after failover $round" sent_at_least 50
done
touch "$flag"

# The producers end once they see the flag; then one stop per consumer.
for p in $producer_pids; do wait "$p" || fail "a producer ended with $?"; done
# From 2, as a produce from 1 makes its queue.
run produce WAITQ 2 200 forced >"$dir/WAITQ.p1" 2>&1 || fail "the producer of WAITQ ended with $?"
while read -r q kind producers consumers; do
  run stop "$q" "$consumers" "$kind" || fail "the stops to $q"
done <<<"$queues"
for p in $pids; do wait "$p" || fail "a process ended with $?"; done
pids=""

while read -r q kind producers consumers; do
  cat "$dir/$q".p[0-9] | sed -n 's/^sent //p' | sort >"$dir/$q.sent"
  cat "$dir/$q".p[0-9] | sed -n 's/^unsent \([0-9]*\).*/\1/p' | sort >"$dir/$q.unsent"
  cat "$dir/$q".c[0-9] | sed -n 's/^got //p' | sort >"$dir/$q.got"
  twice=$(uniq -d "$dir/$q.got")
  missing=$(sort -u "$dir/$q.got" | comm -23 "$dir/$q.sent" -)
  unknown=$(sort -u "$dir/$q.got" | comm -23 - "$dir/$q.sent" | comm -23 - "$dir/$q.unsent")
  failed=$(cat "$dir/$q".c[0-9] | grep -c '^failed')
  echo "$q ($kind): sent $(wc -l <"$dir/$q.sent"), unsent $(wc -l <"$dir/$q.unsent")," \
       "received $(wc -l <"$dir/$q.got"), lost $(echo $missing | wc -w), twice $(echo $twice | wc -w)"
  [ -z "$unknown" ] || fail "$q received but never sent: $(echo $unknown | cut -c1-300)"
  [ "$failed" = 0 ] || fail "$q: $failed waiting receives failed: $(grep -h '^failed' "$dir/$q".c[0-9] | head -3)"
  case " $exact " in *" $q "*)
    [ -z "$twice" ] || fail "$q received twice: $(echo $twice | cut -c1-300)"
    [ -z "$missing" ] || fail "$q sent (0) but never received: $(echo $missing | cut -c1-300)"
  esac
done <<<"$queues"
# What the manager did, for a failure; the group's files go with it.
[ $failures -eq 0 ] || { ha_ state "$group"; tail -n 5 "$group"/*.log; }
exit $failures
