#!/usr/bin/env bash
# Checks that every REXX example in the reference is one of the files under
# docs/examples, copied verbatim, and that every such file is shown. Each
# fenced rexx block must follow a marker line naming its file:
#   <!-- example: docs/examples/NAME.rexx -->
# A block that shows part of an example follows an excerpt marker, and its
# lines must stand together, unchanged, in that file:
#   <!-- excerpt: docs/examples/NAME.rexx -->
#
# check_includes.sh SOURCE_DIR
set -uo pipefail
root=$1
reference=$root/docs/reference.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

marker='^<!-- example: (docs/examples/[A-Za-z0-9_]+\.rexx) -->$'
excerpt='^<!-- excerpt: (docs/examples/[A-Za-z0-9_]+\.rexx) -->$'
pending='' block='' number=0 inside=0 part=''

# True when the lines of $1 stand together, in order, in $2.
contains() { grep -qF -- "$(tr '\n' '\001' <"$1")" <(tr '\n' '\001' <"$2"); }
: >"$work/shown"
while IFS= read -r line || [ -n "$line" ]; do
  number=$((number + 1))
  if [ $inside -eq 1 ]; then
    if [ "$line" = '```' ]; then
      inside=0
      if [ -n "$part" ]; then
        contains "$work/block" "$root/$part" || fail "reference.md line $number: the excerpt is not part of $part"
        part=''
        continue
      fi
      cmp -s "$work/block" "$root/$block" || {
        fail "reference.md line $number: the block differs from $block"
        diff "$root/$block" "$work/block" | head -20
      }
    else
      printf '%s\n' "$line" >>"$work/block"
    fi
    continue
  fi
  if [[ $line =~ $excerpt ]]; then
    part=${BASH_REMATCH[1]}
    [ -f "$root/$part" ] || fail "reference.md line $number: no file $part"
    IFS= read -r line || break
    number=$((number + 1))
    [[ $line == '```'* ]] || fail "reference.md line $number: excerpt marker not followed by a code block"
    inside=1
    : >"$work/block"
    continue
  fi
  if [[ $line =~ $marker ]]; then
    pending=${BASH_REMATCH[1]}
    [ -f "$root/$pending" ] || fail "reference.md line $number: no file $pending"
    continue
  fi
  if [ "$line" = '```rexx' ]; then
    if [ -z "$pending" ]; then
      fail "reference.md line $number: a rexx block without an example marker"
      block=/dev/null
    else
      block=$pending
      echo "$block" >>"$work/shown"
    fi
    inside=1 pending=''
    : >"$work/block"
    continue
  fi
  [ -n "$pending" ] && fail "reference.md line $number: marker for $pending not followed by a rexx block"
  pending=''
done <"$reference"
[ $inside -eq 1 ] && fail "reference.md ends inside a code block"

for file in "$root"/docs/examples/*.rexx; do
  name=docs/examples/${file##*/}
  grep -qxF "$name" "$work/shown" || fail "$name is not shown in reference.md"
done

[ $failures -eq 0 ] && echo "every example of reference.md matches its file"
exit $((failures > 0))
