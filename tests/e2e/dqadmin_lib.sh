# The helpers the dqadmin test scripts share; sourced, never run. Each
# script sets dir (where out and err go) and failures=0 first.

fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# run WANT ARGS...: dqadmin ARGS must exit WANT; its output is in out, err.
run() {
  want=$1; shift
  "$DQADMIN" "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  [ "$got" -eq "$want" ] || { fail "dqadmin $* exited $got, want $want"; cat "$dir/out" "$dir/err"; }
}

# has FILE PATTERN: an extended regular expression that FILE must match.
has() { grep -Eq -- "$2" "$dir/$1" || { fail "$1 of the last dqadmin lacks /$2/:"; cat "$dir/$1"; }; }
