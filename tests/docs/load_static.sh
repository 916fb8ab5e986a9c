#!/usr/bin/env bash
# docs/examples/load.rexx under the statically linked interpreter, which
# cannot load external libraries: RxFuncAdd gives 60, and the procedure must
# stop with that explanation instead of calling on, where the unregistered
# VUMOLoadFuncs would be run as a shell command. A command of that name on
# PATH marks it if that happens.
#
# load_static.sh REXX EXAMPLE
set -uo pipefail
rexx=$1 example=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\ntouch "%s/ran"\n' "$work" >"$work/VUMOLoadFuncs"
chmod +x "$work/VUMOLoadFuncs"
out=$(cd "$work" && PATH=$work:$PATH "$rexx" "$example" 2>&1)
status=$?
failures=0
[ $status -eq 1 ] || { echo "FAIL: load.rexx under $rexx exited $status, want 1"; failures=1; }
grep -q 'cannot load external function packages' <<<"$out" ||
  { echo "FAIL: load.rexx under $rexx did not explain: $out"; failures=1; }
grep -q 'regina' <<<"$out" || { echo "FAIL: load.rexx under $rexx does not name regina"; failures=1; }
[ -e "$work/ran" ] && { echo "FAIL: load.rexx ran VUMOLoadFuncs as a shell command"; failures=1; }
[ $failures -eq 0 ] && echo "load.rexx stops under $rexx: $out"
exit $failures
