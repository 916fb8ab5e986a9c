#!/bin/sh
# A procedure stopped while it waits in VUMOReceive: on SIGINT, SIGTERM or
# SIGHUP the receive ends (code 23, the message naming the signal) and the
# interpreter halts the procedure, in its HALT routine when it has one.
# A receive that never ends is stopped by the guard and the case fails.
# Runs under run-isolated.sh (REGINA, DQAPI_HOME).
set -u
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
here=$(dirname "$0")
dir=$DQAPI_HOME

# The procedure's task sleeps in the wait: futex (202) or ppoll (271).
asleep() {
  grep -q '^waiting' "$2" 2>/dev/null || return 1
  read -r number rest <"/proc/$1/syscall" 2>/dev/null || return 1
  [ "$number" = 202 ] || [ "$number" = 271 ]
}

for case in "trap -1 INT" "trap 100 TERM" "trap -1 HUP" "plain -1 INT" "plain 100 TERM"; do
  set -- $case
  mode=$1 wait=$2 sig=$3
  out="$dir/$mode.$sig.out"
  "$REGINA" "$here/halt_wait.rexx" "$mode" "$wait" >"$out" 2>&1 &
  pid=$!
  tries=0
  until asleep $pid "$out"; do
    tries=$((tries + 1))
    [ $tries -lt 3000 ] && kill -0 $pid 2>/dev/null || break
    sleep 0.01
  done
  kill -$sig $pid
  tries=0
  while kill -0 $pid 2>/dev/null && [ -z "$(grep -E '^State:.*(Z|zombie)' /proc/$pid/status 2>/dev/null)" ]; do
    tries=$((tries + 1))
    [ $tries -lt 3000 ] || { kill -KILL $pid; break; }
    sleep 0.01
  done
  wait $pid
  status=$?
  what="$mode, wait $wait, SIG$sig:"
  grep -q '^returned' "$out" && fail "$what the procedure went on after the receive"
  if [ $status = 137 ]; then
    fail "$what the receive did not end"
  elif [ $mode = trap ]; then
    [ $status = 0 ] || fail "$what exit $status, not 0 from the HALT routine"
    grep -q "^halt routine: Wait interrupted (code 23).*SIG$sig" "$out" ||
      fail "$what no HALT routine with the message of code 23 naming SIG$sig"
  else
    [ $status != 0 ] || fail "$what a halted procedure ended with 0"
    grep -q 'Program interrupted' "$out" || fail "$what the interpreter did not report the halt"
  fi
  [ $failures = 0 ] || cat "$out"
done
exit $failures
