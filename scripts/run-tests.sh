#!/usr/bin/env bash
# Builds everything and runs every test suite twice: in a normal build and in
# one under AddressSanitizer and UBSan. Starts its own throwaway PostgreSQL
# server for the tests that need one, with a connection pooler in front of
# it (scripts/pg-pooler.sh), and stops both at the end. Then two
# stages that count as one test each in the total: the Debian packages
# (scripts/test-packages.sh: built, checked, installed, used, purged; as
# root only) and fuzzing (scripts/run-fuzz.sh: a clang build, a bounded run),
# and a last one, the check for what they all left behind.
#
# Everything the tests make goes into a temporary directory of the run
# (TMPDIR for them), and they run with a home of their own in it. At the
# end the run checks that the directory and both homes (the tests' and the
# user's) hold nothing new and that no server started in it still runs;
# anything found fails the run. The directory goes at the end, also when
# the run fails or is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vumo-tests.XXXXXX")
# The server's own user (as root) must reach the directories in it.
chmod 0755 "$run_tmp"
pgdir=$run_tmp/pg
pooldir=$run_tmp/pooler
mkdir -m 0700 "$run_tmp/home"
trap 'scripts/pg-pooler.sh stop "$pooldir"; scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$run_tmp"' EXIT
trap 'exit 130' INT TERM HUP
# The server's watch stops it also when this script is killed outright.
eval "$(scripts/pg-test-server.sh start "$pgdir" $$)"
export DQAPI_TEST_PG_SCRIPT="$PWD/scripts/pg-test-server.sh"
# A connection pooler in front of it, in session and in transaction mode.
eval "$(scripts/pg-pooler.sh start "$pooldir" "$(cat "$pgdir/port")" $$)"

# What the engine could have made in the user's home: the entries of the
# home itself and the default DQAPI_HOME.
user_data=${XDG_DATA_HOME:-$HOME/.local/share}/dqapi
home_listing() { { find "$HOME" -mindepth 1 -maxdepth 1; find "$user_data" 2>/dev/null || true; } | sort; }
home_before=$(home_listing)
export TMPDIR=$run_tmp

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
  env -u XDG_DATA_HOME -u DQAPI_HOME -u DQAPI_SYSTEMS HOME="$run_tmp/home" \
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
echo "=== what the tests left"
# A killed test's servers are stopped by their watches within a second or
# two of its end; wait for the watches, then look.
scripts/pg-pooler.sh stop "$pooldir"
rm -rf "$pooldir"
scripts/pg-test-server.sh stop "$pgdir"
rm -rf "$pgdir"
ours() { ps -eo pid=,args= | grep -F -- "$run_tmp/" | grep -v -e grep -e "watch $$ " || true; }
for _ in $(seq 1 60); do
  [ -n "$(ours)" ] || break
  sleep 0.5
done
litter=$(find "$run_tmp" -mindepth 1 -path "$run_tmp/home" -prune -o -print
         find "$run_tmp/home" -mindepth 1
         comm -13 <(echo "$home_before") <(home_listing) || true
         ours | sed 's/^/still running: /')
if [ -n "$litter" ]; then
  echo "$litter" | head -n 50
  echo "FAIL: the tests left $(echo "$litter" | wc -l) files or processes behind"
  failed=$((failed + 1)); status=1
else
  echo "nothing: the temporary directory and both homes hold nothing new, no server still runs"
  passed=$((passed + 1))
fi

echo "total: $passed passed, $failed failed"
exit $status
