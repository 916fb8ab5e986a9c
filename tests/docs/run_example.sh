#!/usr/bin/env bash
# Runs one example of the reference through the interpreter on a fresh
# DQAPI_HOME and fails when it exits non-zero, when a sanitizer reported
# anything (background processes included), or when it left queues behind.
#
# run_example.sh REGINA EXAMPLE LIBDIRS [DQADMIN] [PRELOAD]
set -uo pipefail
regina=$1 example=$2 libdirs=$3 dqadmin=${4:-} preload=${5:-}

home=$(mktemp -d /tmp/dqdocs.XXXXXX)
trap 'rm -rf "$home"' EXIT
export DQAPI_HOME=$home/dqapi
unset DQAPI_SYSTEMS XDG_DATA_HOME
export LD_LIBRARY_PATH=$libdirs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload
  export ASAN_OPTIONS=detect_leaks=0:log_path=$home/sanitizer
  export UBSAN_OPTIONS=print_stacktrace=1:log_path=$home/sanitizer
fi

cd "$home"
"$regina" "$example"
status=$?
if [ $status -ne 0 ]; then
  echo "FAIL: $example exited with $status"
  exit 1
fi

if compgen -G "$home/sanitizer*" >/dev/null; then
  cat "$home"/sanitizer*
  echo "FAIL: a sanitizer reported a fault"
  exit 1
fi

# The store is made on first use; an example that never touched it left nothing.
if [ -n "$dqadmin" ] && [ -e "$DQAPI_HOME/local.db" ]; then
  unset LD_PRELOAD
  left=$("$dqadmin" list 2>&1)
  if [ $? -ne 0 ]; then
    echo "$left"
    echo "FAIL: dqadmin list failed after the example"
    exit 1
  fi
  if ! grep -q '^no queues on system' <<<"$left"; then
    echo "$left"
    echo "FAIL: $example left queues behind"
    exit 1
  fi
fi
exit 0
