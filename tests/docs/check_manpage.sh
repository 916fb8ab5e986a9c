#!/usr/bin/env bash
# Checks the man page of dqadmin against the tool: every command it
# documents (".TP" then ".B command" under ".SH COMMANDS") is named by
# `dqadmin --help`. With groff present, the page must also format without
# warnings.
#
# check_manpage.sh MANPAGE DQADMIN
set -uo pipefail
page=$1 dqadmin=$2
status=0

documented=$(awk '/^\.SH / { on = ($2 == "COMMANDS") ; next }
                  on && /^\.TP/ { tp = 1; next }
                  on && tp && /^\.B / { print $2; tp = 0; next }
                  { tp = 0 }' "$page")
[ -n "$documented" ] || { echo "FAIL: no commands found in $page"; exit 1; }

help=$("$dqadmin" --help 2>&1) || { echo "FAIL: dqadmin --help exited non-zero"; exit 1; }
for command in $documented; do
  grep -qw -- "$command" <<<"$help" || { echo "FAIL: dqadmin --help does not name $command"; status=1; }
done

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; echo "FAIL: groff warns about $page"; status=1; }
fi
[ $status -eq 0 ] && echo "commands documented and in --help:" $documented
exit $status
