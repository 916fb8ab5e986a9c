#!/bin/sh
# A forced queue across a failover: a primary with a synchronous standby made
# by pg-standby.sh, one systems line naming both. A producer and a consumer
# run while the primary is stopped dead and the standby promoted; every entry
# whose send returned 0 arrives exactly once, no entry twice, and both
# processes end by themselves. The consumer drains a backlog while the
# primary goes, so takes are in flight at that moment.
#   failover.sh PG-STANDBY-SCRIPT FAILOVER-REXX   (under run-isolated.sh)
# Exits 77 (skipped) when no PostgreSQL server binaries are installed.
set -u
pair=$1
rexx=$2
ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1 || { echo "skipped: no PostgreSQL server binaries"; exit 77; }
dir=$DQAPI_HOME
pgdir=$(mktemp -d "${TMPDIR:-/tmp}/dqapi-pair.XXXXXX")
trap 'env -u LD_PRELOAD "$pair" stop "$pgdir"; rm -rf "$pgdir"' EXIT
exports=$(env -u LD_PRELOAD "$pair" start "$pgdir" $$) || { echo "FAIL the primary and standby did not start"; exit 1; }
eval "$exports"
echo "default $DQAPI_PAIR_URI" >"$dir/systems"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# A hang guard only: each process ends by itself long before this.
run() { timeout 150 "$REGINA" "$rexx" "$@"; }

# dqadmin where makes no tables, so it names no host before there are any.
"$DQADMIN" where | grep -q "^reached; no queue tables there yet" ||
  fail "dqadmin where on the new pair: $("$DQADMIN" where)"

backlog=600
total=1500
run produce FQ 1 $backlog >"$dir/first.out" 2>&1 || { fail "first producer exit $?"; cat "$dir/first.out"; }
# Once the producer made them, it names the host of the two that answered.
"$DQADMIN" where | grep -q "^reached host 127.0.0.1 port $(cat "$pgdir/primary.port")$" ||
  fail "dqadmin where does not name the primary: $("$DQADMIN" where)"
run consume FQ >"$dir/consumer.out" 2>&1 &
consumer=$!
run produce FQ $((backlog + 1)) $total+stop >"$dir/second.out" 2>&1 &
producer=$!
# The failover, once the consumer is well into the backlog.
i=0
while [ "$(grep -c '^got' "$dir/consumer.out")" -lt $((backlog / 3)) ] && [ $i -lt 600 ]; do
  sleep 0.05; i=$((i + 1))
done
env -u LD_PRELOAD "$pair" failover "$pgdir" || fail "failover"
wait $producer || fail "producer exit $?"
wait $consumer || fail "consumer exit $?"
"$DQADMIN" where | grep -q "^reached host 127.0.0.1 port $(cat "$pgdir/standby.port")$" ||
  fail "dqadmin where does not name the promoted standby: $("$DQADMIN" where)"

cat "$dir/first.out" "$dir/second.out" | sed -n 's/^sent //p' | sort >"$dir/sent"
cat "$dir/first.out" "$dir/second.out" | sed -n 's/^unsent \([0-9]*\).*/\1/p' | sort >"$dir/unsent"
sed -n 's/^got //p' "$dir/consumer.out" | sort >"$dir/got"
twice=$(uniq -d "$dir/got")
[ -z "$twice" ] || fail "received twice: $(echo $twice | cut -c1-300)"
missing=$(sort -u "$dir/got" | comm -23 "$dir/sent" -)
[ -z "$missing" ] || fail "sent (0) but never received: $(echo $missing | cut -c1-300)"
unknown=$(sort -u "$dir/got" | comm -23 - "$dir/sent" | comm -23 - "$dir/unsent")
[ -z "$unknown" ] || fail "received but never sent: $(echo $unknown | cut -c1-300)"
echo "sent $(wc -l <"$dir/sent"), unsent $(wc -l <"$dir/unsent"), received $(wc -l <"$dir/got")," \
     "receives failed $(grep -c '^failed' "$dir/consumer.out")"
[ $failures -eq 0 ] || { grep -v '^\(got\|sent\)' "$dir/consumer.out" "$dir/second.out" | head -20; }
exit $failures
