#!/usr/bin/env bash
# Builds everything and runs every test suite twice: in a normal build and in
# one under AddressSanitizer and UBSan. Starts its own throwaway PostgreSQL
# server for the tests that need one, and stops it at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

pgdir=$(mktemp -d /tmp/dqapi-pg.XXXXXX)
trap 'scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"' EXIT
eval "$(scripts/pg-test-server.sh start "$pgdir")"
export DQAPI_TEST_PG_SCRIPT="$PWD/scripts/pg-test-server.sh"

jobs=$(nproc)
status=0
for preset in ${VUMO_TEST_PRESETS:-default asan}; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j"$jobs" || status=1
done

if [ -x scripts/run-fuzz.sh ]; then
  echo "=== fuzzing"
  scripts/run-fuzz.sh || status=1
fi
exit $status
