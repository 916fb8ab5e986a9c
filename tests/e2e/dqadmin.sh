#!/bin/sh
# dqadmin's main paths against the real engine: create, list, show, peek,
# clear, delete, where, setup and codes, --help, the engine's refusals (exit 1 with
# its message and code name on stderr) and usage errors (exit 2, nothing
# called). Runs under run-isolated.sh (DQADMIN, REGINA, DQAPI_HOME).
set -u
failures=0
dir=$DQAPI_HOME
. "$(dirname "$0")/dqadmin_lib.sh"

run 0 --help;                  has out '^  peek ' ; has out 'Exit codes'
run 0 help create;             has out '--max-length N'
run 0 create --help;           has out '--keyed KEYLEN'
# A look makes no server tables (dqadmin_reads.sh); an embedded store is made.
case $(sed -n 's/^default *//p' "$dir/systems" 2>/dev/null) in
  postgres*) run 1 list;       has err '\(kNoStore, code 25\)' ;;
  *) run 0 list;               has out '^no queues on system \(default\)$' ;;
esac
run 0 setup --help;            has out 'GRANT dq_client TO role'
# Harmless to run again, on either kind of store.
run 0 setup;                   has out '^system \(default\): '
run 0 list;                    has out '^no queues on system \(default\)$'
run 0 setup;                   has out '^system \(default\): '

run 0 create ORDERS --max-length 100 --sender --text 'new orders'
has out '^created queue ORDERS on system \(default\)$'
run 0 create --max-length=20 BYKEY --keyed 3 --shared --force
run 0 create STACK --max-length 10 --lifo
run 1 create ORDERS --max-length 100
has err 'ORDERS'; has err '\(kQueueExists, code [0-9]+\)$'
run 1 create BAD --max-length 0;  has err 'kBadAttribute'
run 1 show BAD;                   has err 'kNoQueue'

# Entries with NULs, control bytes and quotes, sent by the interpreter.
cat >"$dir/fill.rexx" <<'REXX'
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs
exit VUMOSend('ORDERS', '', 'a'||'00'x||'b"\'||'0A'x||'FF'x) + VUMOSend('ORDERS', '', 'second'),
   + VUMOSend('ORDERS', '', copies('z', 100)) + VUMOSend('BYKEY', '', 'keyed', '00'x||'K'||'01'x)
REXX
"$REGINA" "$dir/fill.rexx" || fail "filling the queues: exit $?"

run 0 list
has out '^QUEUE +ORDER +KEYLEN +MAXLEN +ENTRIES'
has out '^ORDERS +fifo +- +100 +3 +no +yes +owner +[^ ]+ +"new orders"$'
has out '^BYKEY +keyed +3 +20 +1 +yes +no +shared '
has out '^STACK +lifo +- +10 +0 '
run 0 show ORDERS
has out '^order +first-in first-out$'; has out '^entries +3$'; has out '^text +"new orders"$'
has out '^sender +yes$'; has out '^created +[0-9]{4}-[0-9]{2}-[0-9]{2} '

run 0 peek ORDERS
has out '^entry 1 .* 7 bytes$'
has out '^  data   "a\\0b\\"\\\\\\n\\xff"$'
has out '^  sender user "[^"]+", pid [0-9]+, host "'
has out '^entry 3 .* 100 bytes$'
run 0 peek ORDERS --count 1
has out '^entry 1 '; has out '\(1 of 3 entries shown'
grep -q '^entry 2' "$dir/out" && fail "peek --count 1 showed a second entry"
run 0 peek BYKEY;   has out 'key "\\0K\\x01"'; has out '^  sender not recorded$'
run 0 peek STACK;   has out '^queue STACK on system \(default\) is empty$'
run 0 show ORDERS;  has out '^entries +3$'        # peeking took nothing

run 0 clear ORDERS; has out '^cleared queue ORDERS'
run 0 show ORDERS;  has out '^entries +0$'
for q in ORDERS BYKEY STACK; do run 0 delete $q; done
run 1 delete ORDERS
has err 'ORDERS'; has err 'kNoQueue, code [0-9]+'
run 0 list;         has out '^no queues'

# Systems: where shows the store and each queue's file and hides passwords;
# unknown names fail.
printf 'OTHER sqlite:%s/other.db\nPGSYS postgresql://ops:Pa55word@127.0.0.1:1/q\nPGENC postgresql://ops@127.0.0.1:1/q?%%70assword=Pa55word\n' "$dir" >"$dir/systems"
run 0 where;        has out "^system \(default\): .*$dir/local.db"
run 0 where OTHER;  has out "^system OTHER: sqlite:$dir/other.db$"
run 0 where PGSYS;  grep -q Pa55word "$dir/out" && fail "where PGSYS shows the password"
has out "^not reached"
run 1 list PGSYS;   grep -q Pa55word "$dir/err" && fail "a failing list shows the password"
run 0 where PGENC;  grep -q Pa55word "$dir/out" && fail "where PGENC shows the encoded-name password"
run 1 list PGENC;   grep -q Pa55word "$dir/err" && fail "a failing list shows the encoded-name password"
run 1 list NOSUCH;  has err 'NOSUCH'; has err 'kUnknownSystem'
run 0 create Q1 OTHER --max-length 5
run 0 list OTHER;   has out '^Q1 '
run 0 where OTHER;  has out "^queue Q1: $dir/other.db.queues/[0-9a-f]{16}\.db$"
run 0 list;         has out '^no queues'
[ -s "$dir/err" ] && { fail "list of a private store warns:"; cat "$dir/err"; }

# A store that users other than its owner can write: list and show say so.
mkdir "$dir/pub"
printf 'PUB sqlite:%s/pub/p.db\n' "$dir" >>"$dir/systems"
run 0 create P PUB --max-length 5
chmod 0777 "$dir/pub"; chmod 0660 "$dir/pub/p.db"
run 0 list PUB;     has err 'store file is writable by group'; has err "directory $dir/pub is writable by every user"
run 0 show P PUB;   has err "users other than the store's owner can read and change every queue"
run 0 list OTHER;   [ -s "$dir/err" ] && { fail "list OTHER warns about a private store:"; cat "$dir/err"; }

# A private store beside which one file or directory others can write: its
# queue directory, a queue file, its notification file. list and show say
# so, and say nothing once the bits are back.
mkdir -m 0700 "$dir/priv"
priv=$dir/priv/q.db
printf 'PRIV sqlite:%s\n' "$priv" >>"$dir/systems"
run 0 create PQ PRIV --max-length 5
qfile=$(ls "$priv".queues/*.db)
while read -r target mode restore expect; do
  chmod "$mode" "$target"
  run 0 list PRIV;    has err "$expect"
  run 0 show PQ PRIV; has err "$expect"
  chmod "$restore" "$target"
  run 0 list PRIV;    [ -s "$dir/err" ] && { fail "list PRIV warns after chmod $restore $target:"; cat "$dir/err"; }
done <<EOF
$priv.queues 0777 0700 its queue directory $priv.queues is writable by every user
$qfile 0620 0600 queue files? in it, (such as )?[0-9a-f]{16}\.db[-a-z]*, (is|are) writable by group
$priv.notify 0602 0600 its notification file is writable by every user
EOF

run 0 codes
has out '^CODE +NAME +MEANING +WHAT TO DO$'
has out '^0 +kOk +completed normally'
has out '^[0-9]+ +kNoQueue +data queue not found'

# Usage errors: exit 2, a reason on stderr, and nothing created.
run 2
run 2 frobnicate;                 has err "unknown command 'frobnicate'"
run 2 create NEWQ;                has err 'max-length'
run 2 create NEWQ --max-length x
run 2 create NEWQ --max-length 5 --lifo --keyed 2
run 2 create NEWQ --max-length 5 --keyed 0
run 2 create NEWQ --max-length 5 --colour red
run 2 create NEWQ --max-length
run 2 show
run 2 show Q1 OTHER extra
run 2 show Q234567890123456789012; has err 'longer than 21'
run 2 list SYSTEM789;             has err 'longer than 8'
run 2 peek Q1 --count -1
run 2 list --count 3
run 2 codes extra
run 1 show NEWQ;                  has err 'kNoQueue'

exit $failures
