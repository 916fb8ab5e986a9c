#!/bin/sh
# producer.rexx and consumer.rexx from examples/ as separate processes at
# once: the consumer gets every entry exactly once and in order; two
# consumers share the entries without both taking one; and what no consumer
# takes stays on the queue for dqadmin to show.
# Runs under run-isolated.sh (REGINA, DQADMIN, VUMO_EXAMPLES, DQAPI_HOME).
set -u
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
dir=$DQAPI_HOME

# One consumer, started first: it makes the queue and waits for entries.
n=40
"$REGINA" "$VUMO_EXAMPLES/consumer.rexx" PCQ $n 20 >"$dir/one.out" 2>&1 &
consumer=$!
"$REGINA" "$VUMO_EXAMPLES/producer.rexx" PCQ $n >"$dir/producer.out" 2>&1 || { fail "producer exit $?"; cat "$dir/producer.out"; }
wait $consumer || fail "consumer exit $? (it ends 0 only with all $n entries)"
sed -n 's/^consumer: received "job \([0-9]*\) of '$n'".*/\1/p' "$dir/one.out" >"$dir/one.got"
seq 1 $n >"$dir/want"
cmp -s "$dir/one.got" "$dir/want" || { fail "the consumer did not get jobs 1..$n in order:"; cat "$dir/one.out"; }
grep -q "from process $consumer " "$dir/one.out" && fail "entries name the consumer as their sender"
"$DQADMIN" show PCQ | grep -Eq '^entries +0$' || fail "entries left on PCQ after the consumer"

# Two consumers at once: together they take every entry, none twice.
n=30
"$REGINA" "$VUMO_EXAMPLES/consumer.rexx" PCQ2 $n 3 >"$dir/a.out" 2>&1 &
a=$!
"$REGINA" "$VUMO_EXAMPLES/consumer.rexx" PCQ2 $n 3 >"$dir/b.out" 2>&1 &
b=$!
"$REGINA" "$VUMO_EXAMPLES/producer.rexx" PCQ2 $n >/dev/null 2>&1 || fail "second producer exit $?"
wait $a; wait $b   # each ends 1: neither alone gets all $n
cat "$dir/a.out" "$dir/b.out" | sed -n 's/^consumer: received "job \([0-9]*\) of '$n'".*/\1/p' | sort -n >"$dir/two.got"
seq 1 $n >"$dir/want"
cmp -s "$dir/two.got" "$dir/want" || { fail "two consumers did not take jobs 1..$n once each:"; cat "$dir/a.out" "$dir/b.out"; }

# A producer alone: its entries wait on the queue.
"$REGINA" "$VUMO_EXAMPLES/producer.rexx" LEFT 5 >/dev/null 2>&1 || fail "producer of LEFT exit $?"
"$REGINA" "$VUMO_EXAMPLES/consumer.rexx" LEFT 2 1 >"$dir/left.out" 2>&1 || fail "consumer of 2 exit $?"
"$DQADMIN" list >"$dir/list.out" 2>&1
grep -Eq '^LEFT +fifo +- +200 +3 ' "$dir/list.out" || { fail "dqadmin list does not show 3 entries left:"; cat "$dir/list.out"; }
"$DQADMIN" peek LEFT | grep -q '"job 3 of 5"' || fail "dqadmin peek does not start at job 3"

for q in PCQ PCQ2 LEFT; do "$DQADMIN" delete $q >/dev/null || fail "delete $q"; done
exit $failures
