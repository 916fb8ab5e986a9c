#!/bin/bash
# dqadmin stats --prometheus against the real engine: every queue's samples
# with HELP and TYPE lines, label values escaped as the format requires
# (backslash, quote, newline) and names that are no UTF-8 in hex, the file
# accepted by promtool, and the reference's sample alert rules too. Runs
# under run-isolated.sh or pg-isolated.sh, where the store cannot tell the
# waiting receives. Without promtool it is
# skipped (77), except under CI, where its absence fails.
set -u
failures=0
dir=$DQAPI_HOME
. "$(dirname "$0")/dqadmin_lib.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v promtool >/dev/null; then
  [ -n "${CI:-}" ] && { echo "FAIL promtool is missing (scripts/install-deps.sh test installs it)"; exit 1; }
  echo "skipped: promtool is missing (Debian package prometheus; scripts/install-deps.sh test)"
  exit 77
fi
embedded=1
case $(sed -n 's/^default *//p' "$dir/systems" 2>/dev/null) in postgres*) embedded=0 ;; esac

odd=$'Q\\"\nX'       # a backslash, a quote and a newline
raw=$'Q\xff\xfe'     # no UTF-8
run 0 create PLAIN --max-length 100
run 0 create "$odd" --max-length 10
run 0 create "$raw" --max-length 10
run 0 send PLAIN --data 'first'
run 0 send PLAIN --data 'second'
run 0 receive PLAIN

# A receive waiting on the raw-named queue, seen by the embedded store.
( "$DQADMIN" receive "$raw" --wait 60 >"$dir/waited" 2>&1 ) &
waiter=$!
if [ $embedded = 1 ]; then
  for _ in $(seq 600); do
    "$DQADMIN" stats --prometheus >"$dir/out" 2>"$dir/err"
    grep -q '^dq_queue_waiting_receives{system="",queue_hex="51fffe"} 1$' "$dir/out" && break
    sleep 0.1
  done
fi
run 0 stats --prometheus
cp "$dir/out" "$dir/metrics"
run 0 send "$raw" --data 'woken'
wait $waiter
[ "$(cat "$dir/waited")" = woken ] || fail "the waiting receive gave '$(cat "$dir/waited")'"

promtool check metrics <"$dir/metrics" >"$dir/out" 2>&1 || { fail "promtool refused the metrics:"; cat "$dir/out" "$dir/metrics"; }
# metric LABELS VALUE: one sample line, exactly.
sample() { grep -Fxq -- "$1{system=\"\",$2} $3" "$dir/metrics" || { fail "no sample '$1{$2} $3' in:"; cat "$dir/metrics"; }; }
sample dq_queue_entries 'queue="PLAIN"' 1
sample dq_queue_bytes 'queue="PLAIN"' 6
sample dq_queue_entries 'queue="Q\\\"\nX"' 0
sample dq_queue_entries 'queue_hex="51fffe"' 0
sample dq_queue_oldest_entry_age_seconds 'queue_hex="51fffe"' 0
grep -Eq '^dq_queue_oldest_entry_age_seconds\{system="",queue="PLAIN"\} [0-9]+$' "$dir/metrics" \
  || fail "no age of PLAIN's oldest entry"
for name in entries bytes oldest_entry_age_seconds; do
  grep -Fxq "# TYPE dq_queue_$name gauge" "$dir/metrics" || fail "no TYPE line for dq_queue_$name"
  grep -Eq "^# HELP dq_queue_$name .+" "$dir/metrics" || fail "no HELP line for dq_queue_$name"
done
sample dq_queue_sends_total 'queue="PLAIN"' 2
sample dq_queue_receives_total 'queue="PLAIN"' 1
grep -Fxq '# TYPE dq_queue_sends_total counter' "$dir/metrics" || fail "sends are no counter"
if [ $embedded = 1 ]; then
  sample dq_queue_waiting_receives 'queue_hex="51fffe"' 1
  sample dq_queue_waiting_receives 'queue="PLAIN"' 0
else
  # What the store cannot tell is left out, not given as 0.
  grep -q '^dq_queue_waiting_receives' "$dir/metrics" && fail "a server system gave waiting receives"
fi

# No queues: a valid, empty file.
run 0 delete PLAIN
run 0 delete "$odd"
run 0 delete "$raw"
run 0 stats --prometheus
[ -s "$dir/out" ] && { fail "metrics of no queues:"; cat "$dir/out"; }
promtool check metrics <"$dir/out" >/dev/null 2>&1 || fail "promtool refused the empty metrics"

run 2 stats --prometheus --json;        has err 'do not go together'
run 2 stats --prometheus --interval 1;  has err 'no --interval'

promtool check rules "$root/docs/prometheus/dq-alerts.yml" >"$dir/out" 2>&1 \
  || { fail "promtool refused the sample alert rules:"; cat "$dir/out"; }
exit $failures
