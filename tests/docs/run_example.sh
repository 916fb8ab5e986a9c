#!/usr/bin/env bash
# Runs one example of the reference through the interpreter on a fresh
# DQAPI_HOME and fails when it exits non-zero, when a sanitizer reported
# anything (background processes included), or when it left a queue behind.
#
# With KIND postgresql the default system of that home is the test server
# named by DQAPI_TEST_PG_URI (a "default" line in its systems file), so the
# same example runs unchanged against PostgreSQL; without that variable the
# test is skipped (exit 77).
#
# run_example.sh KIND REGINA EXAMPLE LIBDIRS DQADMIN [PRELOAD]
set -uo pipefail
kind=$1 regina=$2 example=$3 libdirs=$4 dqadmin=$5 preload=${6:-}

home=$(mktemp -d "${TMPDIR:-/tmp}/dqdocs.XXXXXX")
trap 'rm -rf "$home"' EXIT
export DQAPI_HOME=$home/dqapi
# What the example makes in the temporary directory goes with the home,
# also when it fails before its own cleanup.
mkdir "$home/tmp"
export TMPDIR=$home/tmp
unset DQAPI_SYSTEMS XDG_DATA_HOME
export LD_LIBRARY_PATH=$libdirs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# An example may call dqadmin, as a procedure writer would.
PATH=$(dirname "$dqadmin"):$PATH

# The queues the example names: none of them may be left afterwards.
names=$(grep -o "'DOC[A-Z]*'" "$example" | tr -d "'" | sort -u)

if [ "$kind" = postgresql ]; then
  if [ -z "${DQAPI_TEST_PG_URI:-}" ]; then
    echo "skipped: no PostgreSQL server (DQAPI_TEST_PG_URI is unset; scripts/run-tests.sh starts one)"
    exit 77
  fi
  mkdir -m 0700 "$DQAPI_HOME"
  echo "default $DQAPI_TEST_PG_URI" >"$DQAPI_HOME/systems"
  # The server outlives the run: take away what an earlier failed run left.
  for name in $names; do "$dqadmin" delete "$name" >/dev/null 2>&1; done
fi

if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0:log_path=$home/sanitizer
  export UBSAN_OPTIONS=print_stacktrace=1:log_path=$home/sanitizer
fi

cd "$home"
"$regina" "$example"
status=$?
unset LD_PRELOAD
if [ $status -ne 0 ]; then
  echo "FAIL: $example exited with $status"
  exit 1
fi

if compgen -G "$home/sanitizer*" >/dev/null; then
  cat "$home"/sanitizer*
  echo "FAIL: a sanitizer reported a fault"
  exit 1
fi

# dqadmin list would make the default store; an example that never used it left nothing.
[ "$kind" = sqlite ] && [ ! -e "$DQAPI_HOME/local.db" ] && exit 0
left=$("$dqadmin" list 2>&1) || {
  echo "$left"
  echo "FAIL: dqadmin list failed after the example"
  exit 1
}
for name in $names; do
  if grep -q "^$name " <<<"$left"; then
    echo "$left"
    echo "FAIL: $example left queue $name behind"
    exit 1
  fi
done
if [ "$kind" = sqlite ] && ! grep -q '^no queues on system' <<<"$left"; then
  echo "$left"
  echo "FAIL: $example left queues behind"
  exit 1
fi
exit 0
