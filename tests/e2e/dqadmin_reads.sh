#!/bin/bash
# dqadmin's looks at a server system whose schema holds no queue tables yet
# change nothing: systems, list, show, peek, where, stats and watch say so,
# list and the others with code 25 (kNoStore), and the schema stays empty.
# setup then says what it found and what it made; run again, it finds the
# tables set up. Runs under pg-isolated.sh (DQADMIN, DQAPI_TEST_PG_URI,
# DQAPI_TEST_PG_SCHEMA: the empty schema of the default system).
set -u
failures=0
dir=$DQAPI_HOME
. "$(dirname "$0")/dqadmin_lib.sh"
psql() { env -u LD_PRELOAD psql "$@"; }
objects() {
  psql -X -A -t "$DQAPI_TEST_PG_URI" -c "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = '$DQAPI_TEST_PG_SCHEMA'"
}

run 0 systems;        has out '^\(default\) +postgres[^ ]+ +yes \(no store yet'
run 0 systems --json
grep -q '"state": "no_store", "code": 25' "$dir/out" || { fail "systems --json does not give no_store and 25:"; cat "$dir/out"; }
for look in list "show Q" "peek Q" stats "stats Q" "watch --interval 1"; do
  # shellcheck disable=SC2086
  run 1 $look;        has err 'no queue tables yet.*\(kNoStore, code 25\)'
done
run 0 where;          has out '^reached; no queue tables there yet'
[ "$(objects)" = 0 ] || fail "a look made $(objects) objects in schema $DQAPI_TEST_PG_SCHEMA"

run 0 setup;          has out 'found no queue tables and the role dq_client; made the tables and their functions;'
run 0 setup;          has out 'found the tables set up and the role dq_client; made the functions again;'
run 0 list;           has out '^no queues on system'
exit $failures
