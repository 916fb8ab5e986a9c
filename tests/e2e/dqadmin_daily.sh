#!/bin/bash
# dqadmin's commands of the daily work against the real engine: send and
# receive (bytes kept, keys and comparisons, waits, --info), peek with a key
# and comparison beside the receives it foretells, stats with its counts,
# watch both as a plain table and on a terminal, systems, --json parsed for
# every command that has it, and the usage errors of the new options. Runs
# under run-isolated.sh (DQADMIN, DQAPI_HOME), or pg-isolated.sh; both stores
# count sends and receives.
set -u
failures=0
dir=$DQAPI_HOME
. "$(dirname "$0")/dqadmin_lib.sh"
# json EXPRESSION: a Python expression over d, the JSON document in out, must be true.
json() {
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$dir/out" "$1" || { fail "JSON check '$1' on:"; cat "$dir/out"; }
}

run 0 --version;   has out '^dqadmin [0-9]+\.[0-9]+\.[0-9]+$'; has out 'SQLite stores: reads layouts 1 to [0-9]+'

# Send and receive: the bytes as they are, from --data and from standard input.
run 0 create PLAIN --max-length 100 --sender
printf 'one\0two\377' >"$dir/binary"
run 0 send PLAIN --data 'first entry'
"$DQADMIN" send PLAIN <"$dir/binary" || fail "send from standard input exited $?"
run 0 send PLAIN --data 'third' --put
run 0 receive PLAIN;             [ "$(cat "$dir/out")" = "first entry" ] || fail "receive gave '$(cat "$dir/out")'"
run 0 receive PLAIN --info
cmp -s "$dir/out" "$dir/binary" || { fail "receive changed the bytes:"; od -c "$dir/out"; }
has err '^sender user "[^"]+", pid [0-9]+, host "'
run 0 receive PLAIN;             [ "$(cat "$dir/out")" = "third" ] || fail "the put entry is not next"
run 1 receive PLAIN;             has err 'kNoEntry, code 7'
run 1 receive PLAIN --wait 1;    has err 'kNoEntry, code 7'
run 1 send PLAIN --data "$(printf '%0101d' 0)";   has err 'kTooLong'
run 1 send NOSUCH --data x;      has err 'kNoQueue'

# A receive that waits gets the entry sent while it waits (the send may also
# come first; either way it is taken, and the guard only stops a hang).
( "$DQADMIN" send PLAIN --data 'late' ) &
timeout 60 "$DQADMIN" receive PLAIN --wait 30 >"$dir/out" 2>"$dir/err" || fail "the waiting receive exited $?"
wait
[ "$(cat "$dir/out")" = "late" ] || fail "the waiting receive gave '$(cat "$dir/out")'"

# Keyed: peek with a key and comparison shows, in order, what receives with
# that key and comparison then take.
run 0 create KEYS --max-length 20 --keyed 2
for entry in B1:BB A1:AA C1:CC A2:AA B2:BB; do
  run 0 send KEYS --data "${entry%%:*}" --key "${entry#*:}"
done
run 0 send KEYS --data 'Z1' --key-hex 00ff
run 1 send KEYS --data 'nokey';  has err 'kWrongKind'
# op key: the data of the entries shown, in order
while read -r op key expect; do
  run 0 peek KEYS --key "$key" --compare "$op" --count 0 --json
  json "[e['data'] for e in d['entries']] == '$expect'.split(',')"
done <<'CASES'
EQ AA A1,A2
NE BB Z1,A1,A2,C1
LT BB Z1,A1,A2
LE BB Z1,A1,A2,B1,B2
GT AA B1,B2,C1
GE BB B1,B2,C1
CASES
run 0 peek KEYS --key BB --compare gt;   has out '^  data   "C1"$'
run 0 peek KEYS --key ZZ;                has out '^no entry of queue KEYS .* has a key EQ "ZZ"$'
run 0 peek KEYS --key-hex 00ff --json;   json "d['entries'][0]['key'] == {'hex': '00ff'} and d['entries'][0]['data'] == 'Z1'"
run 0 peek KEYS --key BB --compare LT --count 2
has out '^entry 2 '; grep -q '^entry 3' "$dir/out" && fail "peek --count 2 with a key showed a third entry"
for expect in Z1 A1 A2; do
  run 0 receive KEYS --key BB --compare LT --info
  [ "$(cat "$dir/out")" = "$expect" ] || fail "receive --key BB --compare LT gave '$(cat "$dir/out")', peek foretold $expect"
done
has err '^key "AA"$'
run 0 receive KEYS --key-hex 4242;       [ "$(cat "$dir/out")" = "B1" ] || fail "receive --key-hex 4242 gave '$(cat "$dir/out")'"
run 1 receive KEYS --key AA;             has err 'kNoEntry'
run 1 receive PLAIN --key AA;            has err 'kWrongKind'
run 1 peek PLAIN --key AA;               has err 'kWrongKind'

# stats: what the queues hold, and what passed through.
run 0 send PLAIN --data '12345'
run 0 stats PLAIN --json
json "d['queues'][0]['name'] == 'PLAIN' and d['queues'][0]['entries'] == 1 and d['queues'][0]['bytes'] == 5"
json "d['queues'][0]['oldest_age_seconds'] >= 0 and d['interval_seconds'] is None"
json "d['queues'][0]['counted'] and d['queues'][0]['sends'] == 5 and d['queues'][0]['receives'] == 4"
run 0 stats
has out '^QUEUE +ENTRIES +BYTES +OLDEST +SENT +RECEIVED$'; has out '^KEYS +2 +4 '; has out '^PLAIN +1 +5 '
run 0 stats '' --interval 0.2 --json
json "len(d['queues']) == 2 and d['interval_seconds'] is not None"
json "all(q['sends_per_second'] >= 0 and q['receives_per_second'] >= 0 for q in d['queues'])"
run 0 stats --interval 0.2;     has out 'SENDS/S +RECEIVES/S$'
run 1 stats NOSUCH;             has err 'kNoQueue'
# A queue made again is counted from nothing.
run 0 create AGAIN --max-length 5; run 0 send AGAIN --data x; run 0 delete AGAIN
run 0 create AGAIN --max-length 5
run 0 stats AGAIN --json
json "d['queues'][0]['sends'] == 0 and d['queues'][0]['receives'] == 0"
run 0 delete AGAIN

# watch as a plain table, one per interval, until it is stopped.
"$DQADMIN" watch --interval 0.2 >"$dir/watch" 2>&1 &
watcher=$!
for _ in $(seq 1 300); do
  [ "$(grep -c '^system (default) at ' "$dir/watch")" -ge 2 ] && break
  sleep 0.1
done
kill -TERM $watcher; wait $watcher; status=$?
[ $status -eq 0 ] || fail "watch stopped by SIGTERM exited $status"
[ "$(grep -c '^system (default) at ' "$dir/watch")" -ge 2 ] || { fail "watch printed fewer than two tables"; cat "$dir/watch"; }
grep -q $'\033' "$dir/watch" && fail "watch wrote terminal controls into a file"
grep -Eq '^PLAIN +1 +5 ' "$dir/watch" || { fail "watch does not show PLAIN"; cat "$dir/watch"; }
grep -q 'SENDS/S' "$dir/watch" || fail "watch gave no rates from its second table on"

# watch on a terminal: redrawn in place, and q ends it.
if command -v script >/dev/null; then
  { sleep 1; printf q; } | timeout 60 script -qefc "$DQADMIN watch --interval 0.2" "$dir/typescript" \
    >/dev/null 2>&1
  status=$?
  [ $status -eq 0 ] || fail "watch on a terminal ended by q exited $status"
  grep -q $'\033\[H\033\[2J' "$dir/typescript" || fail "watch on a terminal did not redraw in place"
  grep -q 'q or Ctrl-C ends' "$dir/typescript" || fail "watch on a terminal does not say how to end it"
fi

# JSON of the other commands.
run 0 list --json;   json "[q['name'] for q in d['queues']] == ['KEYS', 'PLAIN'] and d['queues'][0]['order'] == 'keyed'"
run 0 show KEYS --json; json "d['queue']['key_length'] == 2 and d['queue']['entries'] == 2"
run 0 send PLAIN --data "$(printf 'tab\there')"
run 0 peek PLAIN --json
json "[e['data'] for e in d['entries']] == ['12345', {'hex': '7461620968657265'}]"
json "d['entries'][0]['sender']['pid'] > 0 and d['entries'][0]['key'] is None"
run 0 codes --json
json "d['codes'][7]['name'] == 'kNoEntry' and d['codes'][7]['constant'] == 'DQ_NO_ENTRY' and d['codes'][0]['constant'] == 'DQ_OK'"

# Data as a JSON string only when it is UTF-8 text without control characters.
run 0 create TEXTS --max-length 50
kinds=""
while read -r kind bytes; do
  printf "$bytes" | "$DQADMIN" send TEXTS || fail "sending $bytes exited $?"
  kinds="$kinds$kind "
done <<'CASES'
str plain words
str a"b\\c
str caf\303\251
str \342\202\254 and \360\237\230\200
hex a\nb
hex \177
hex \302\205
hex \300\257
hex \355\240\200
hex \364\220\200\200
hex \342\202
CASES
run 0 peek TEXTS --count 0 --json
json "[('str' if isinstance(e['data'], str) else 'hex') for e in d['entries']] == '$kinds'.split()"
json "d['entries'][1]['data'] == 'a\"b\\\\c' and d['entries'][2]['data'] == 'caf\u00e9' and d['entries'][4]['data'] == {'hex': '610a62'}"
run 0 delete TEXTS

# systems: every system, its location with the password hidden, and whether
# it answers; a store file not made yet is not made by looking.
{ cat "$dir/systems" 2>/dev/null
  printf 'LATER sqlite:%s/later.db\nGONE postgresql://ops:Pa55word@127.0.0.1:1/q?connect_timeout=5\n' "$dir"
} >"$dir/systems.new" && mv "$dir/systems.new" "$dir/systems"
run 0 systems
has out '^SYSTEM +LOCATION +REACHABLE$'; has out '^\(default\) +[^ ]+ +yes( \(host [^ ]+ port [0-9]+\))?$'
has out '^LATER +sqlite:.*later.db +yes \(no store yet'; has out '^GONE +postgresql://ops:\*\*\*@.* no: .*kUnreachable'
grep -q Pa55word "$dir/out" && fail "systems shows a password"
[ -e "$dir/later.db" ] && fail "systems made the store of LATER"
run 0 systems --json
json "[s['name'] for s in d['systems']] == ['', 'LATER', 'GONE'] and d['systems'][0]['default']"
json "d['systems'][2]['state'] == 'failed' and d['systems'][2]['code_name'] == 'kUnreachable' and not d['systems'][2]['reachable']"
json "d['systems'][1]['state'] == 'no_store' and 'Pa55word' not in str(d)"
json "(d['systems'][0]['reached'] != '') == d['systems'][0]['location'].startswith('postgres')"

# Usage errors: exit 2, nothing sent or taken.
run 2 receive PLAIN --compare LT;           has err 'needs the key'
run 2 send KEYS --key AA --key-hex 4141 --data x
run 2 send KEYS --key-hex 414 --data x;     has err 'hex digits'
run 2 send KEYS --key "$(printf '%0257d' 0)" --data x
run 2 receive PLAIN --wait soon
run 2 receive KEYS --key AA --compare XX;   has err 'EQ, NE'
run 2 stats --interval 0
run 2 stats PLAIN '' extra
run 2 watch PLAIN SYS
run 2 systems extra
run 2 list --interval 1
run 0 stats PLAIN --json;  json "d['queues'][0]['entries'] == 2"

for q in PLAIN KEYS; do run 0 delete $q; done
exit $failures
