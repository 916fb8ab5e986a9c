#!/usr/bin/env bash
# Builds everything and runs every test suite twice: in a normal build and in
# one under AddressSanitizer and UBSan. Starts its own throwaway PostgreSQL
# server for the tests that need one, and stops it at the end. Then two
# stages that count as one test each in the total: the Debian packages
# (scripts/test-packages.sh: built, checked, installed, used, purged; as
# root only) and fuzzing (scripts/run-fuzz.sh: a clang build, a bounded run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

pgdir=$(mktemp -d /tmp/dqapi-pg.XXXXXX)
trap 'scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"' EXIT
eval "$(scripts/pg-test-server.sh start "$pgdir")"
export DQAPI_TEST_PG_SCRIPT="$PWD/scripts/pg-test-server.sh"

jobs=$(nproc)
status=0
passed=0
failed=0
log=$(mktemp)
for preset in ${VUMO_TEST_PRESETS:-default asan}; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset tests"
  ctest --preset "$preset" -j"$jobs" | tee "$log" || status=1
  # "97% tests passed, 3 tests failed out of 100"
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    status=1
  fi
done
rm -f "$log"

if [ -x scripts/test-packages.sh ] && [[ " ${VUMO_TEST_PRESETS:-default asan} " == *" default "* ]]; then
  echo "=== packages"
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the packages needs root"
  elif scripts/test-packages.sh build/default; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); status=1
  fi
fi

if [ -x scripts/run-fuzz.sh ]; then
  echo "=== fuzzing"
  if scripts/run-fuzz.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
fi
echo "total: $passed passed, $failed failed"
exit $status
