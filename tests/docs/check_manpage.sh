#!/usr/bin/env bash
# Checks the man page of dqadmin against the tool. Under ".SH COMMANDS" each
# command is a ".TP" then ".B command", and its options are ".TP" entries
# inside its ".RS"/".RE" block. Every documented command must be named by
# `dqadmin --help`, and each of its options by `dqadmin COMMAND --help`;
# every command that `dqadmin --help` lists must be documented. With groff
# present, the page must also format without warnings.
#
# With the bash completion given, the commands and each command's options
# must be the same three times over: the "options:" line of `dqadmin
# COMMAND --help` (written from the parser's list), the man page, and the
# completion's lists, and so must the comparisons of --compare (the
# "comparisons:" line, the page's --compare entries, the completion); the
# page's title line must carry the version mark the build fills in.
#
# check_manpage.sh MANPAGE DQADMIN [COMPLETION]
set -uo pipefail
page=$1 dqadmin=$2 completion=${3:-}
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

if [ -n "$completion" ]; then
  grep -q '^\.TH .*@PROJECT_VERSION@' "$page" || fail "the title line of $page lacks @PROJECT_VERSION@"
  sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }
  offered=$(bash -c '. "$1"; echo "$_dqadmin_commands"' _ "$completion" | sorted)
  [ "$offered" = "$(sorted <<<"$listed")" ] ||
    fail "the completion offers the commands '$offered', dqadmin --help lists '$(sorted <<<"$listed")'"
  for command in $listed; do
    accepted=$("$dqadmin" "$command" --help | sed -n 's/^options: //p' | tr ' ' '\n' | grep -vx -- --help | sorted)
    paged=$(awk -v c="$command" '$1 == c { $1 = ""; print }' <<<"$entries" | sorted)
    completed=$(bash -c '_dqadmin_program=$3; . "$1"; _dqadmin_options "$2"' _ "$completion" "$command" "$dqadmin" |
      sorted)
    [ "$paged" = "$accepted" ] || fail "$command: the man page has options '$paged', dqadmin accepts '$accepted'"
    [ "$completed" = "$accepted" ] ||
      fail "$command: the completion offers options '$completed', dqadmin accepts '$accepted'"
    compared=$("$dqadmin" "$command" --help | sed -n 's/^comparisons: //p')
    [ -n "$compared" ] || continue
    offered=$(bash -c '_dqadmin_program=$3; . "$1"; _dqadmin_comparisons "$2"' _ "$completion" "$command" "$dqadmin")
    [ "$offered" = "$compared" ] ||
      fail "$command: the completion offers the comparisons '$offered', dqadmin takes '$compared'"
  done
  # Each --compare entry of the page names the comparisons, in their order,
  # in the first .BR line after its tag.
  compared=$("$dqadmin" receive --help | sed -n 's/^comparisons: //p')
  while read -r named; do
    [ "$named" = "$compared" ] || fail "the man page names the comparisons '$named', dqadmin takes '$compared'"
  done < <(awk '/^\.BI \\-\\-compare/ { want = 1; next }
                want && /^\.BR / { sub(/^\.BR /, ""); gsub(/"[^"]*"/, " "); gsub(/[,.:;]/, " ");
                                    $1 = $1; print; want = 0 }' "$page")
fi

if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; fail "groff warns about $page"; }
fi
[ $status -eq 0 ] && echo "documented and in --help:" $(tr '\n' ' ' <<<"$entries")
exit $status
