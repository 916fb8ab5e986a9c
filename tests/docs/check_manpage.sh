#!/usr/bin/env bash
# Checks the man page of dqadmin against the tool. Under ".SH COMMANDS" each
# command is a ".TP" then ".B command", and its options are ".TP" entries
# inside its ".RS"/".RE" block. Every documented command must be named by
# `dqadmin --help`, and each of its options by `dqadmin COMMAND --help`;
# every command that `dqadmin --help` lists must be documented. With groff
# present, the page must also format without warnings.
#
# check_manpage.sh MANPAGE DQADMIN
set -uo pipefail
page=$1 dqadmin=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

# "command" lines and "command --option" lines, dashes unescaped.
entries=$(awk '/^\.SH / { on = ($2 == "COMMANDS"); next }
               !on { next }
               /^\.RS/ { depth++; next }
               /^\.RE/ { depth--; next }
               /^\.TP/ { tp = 1; next }
               tp && /^\.B[I]? / {
                 word = $2; gsub(/\\-/, "-", word); gsub(/\\f[BIR]/, "", word); gsub(/"/, "", word)
                 if (depth == 0) { command = word; print command }
                 else print command, word
               }
               { tp = 0 }' "$page")
[ -n "$entries" ] || { echo "FAIL: no commands found in $page"; exit 1; }

help=$("$dqadmin" --help 2>&1) || { echo "FAIL: dqadmin --help exited non-zero"; exit 1; }
documented=()
while read -r command option; do
  if [ -z "$option" ]; then
    documented+=("$command")
    grep -qw -- "$command" <<<"$help" || fail "dqadmin --help does not name $command"
  else
    "$dqadmin" "$command" --help 2>&1 | grep -qwF -- "$option" ||
      fail "dqadmin $command --help does not name $option"
  fi
done <<<"$entries"

# The help lists its commands as indented "name  summary" lines after "commands:".
listed=$(awk '/^commands:/ { on = 1; next } on && /^  [a-z]/ { print $1; next } on && /^$/ { exit }' <<<"$help")
[ -n "$listed" ] || fail "no command list found in dqadmin --help"
for command in $listed; do
  [[ " ${documented[*]} " == *" $command "* ]] || fail "$page does not document $command"
done

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; fail "groff warns about $page"; }
fi
[ $status -eq 0 ] && echo "documented and in --help:" $(tr '\n' ' ' <<<"$entries")
exit $status
