#!/bin/sh
# Runs one end-to-end test command with the default system on the test run's
# PostgreSQL server instead of the embedded store: inside run-isolated.sh's
# fresh DQAPI_HOME, a systems file whose "default" line names a new, empty
# schema on that server, so that tests running at once never meet.
# Exits 77 (skipped) when the run has no server (DQAPI_TEST_PG_URI unset).
if [ -z "${DQAPI_TEST_PG_URI:-}" ]; then
  echo "skipped: DQAPI_TEST_PG_URI is not set, so no PostgreSQL server is known to this run"
  exit 77
fi
# psql hangs with a sanitizer runtime preloaded; it needs none.
psql() { env -u LD_PRELOAD psql "$@"; }
schema="e2e_$(basename "$DQAPI_HOME" | tr -c 'a-zA-Z0-9\n' '_' | tr 'A-Z' 'a-z')"
psql -X -q -v ON_ERROR_STOP=1 "$DQAPI_TEST_PG_URI" \
  -c "CREATE SCHEMA $schema" -c "GRANT USAGE, CREATE ON SCHEMA $schema TO PUBLIC" || exit 1
trap 'psql -X -q "$DQAPI_TEST_PG_URI" -c "SET client_min_messages = warning" -c "DROP SCHEMA $schema CASCADE"' EXIT
case $DQAPI_TEST_PG_URI in
  *\?*) uri="$DQAPI_TEST_PG_URI&options=-c%20search_path%3D$schema" ;;
  *) uri="$DQAPI_TEST_PG_URI?options=-c%20search_path%3D$schema" ;;
esac
echo "default $uri" >"$DQAPI_HOME/systems"
export DQAPI_TEST_PG_SCHEMA=$schema
# On a server system the sender and owner are the database role.
DQAPI_TEST_USER=$(printf '%s' "$DQAPI_TEST_PG_URI" | sed 's|^[a-z]*://\([^:@/]*\).*|\1|')
export DQAPI_TEST_USER
"$@"
