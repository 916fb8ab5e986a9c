#!/usr/bin/env bash
# Checks that the return code tables of the reference and the README are the engine's list,
# dqapi/errors.def, row for row, and when dqadmin is given, that
# `dqadmin codes` names every code of that list with its number.
#
# check_codes.sh SOURCE_DIR [DQADMIN]
set -uo pipefail
root=$1 dqadmin=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# DQ_ERROR(kName, 7, "meaning", "what to do") -> | 7 | `kName` | meaning | what to do |
sed -n 's/^DQ_ERROR(\(k[A-Za-z]*\), *\([0-9]*\), *"\(.*\)", *"\(.*\)")[[:space:]]*$/| \2 | `\1` | \3 | \4 |/p' \
  "$root/dqapi/errors.def" >"$work/engine"
[ -s "$work/engine" ] || { echo "FAIL: no codes read from dqapi/errors.def"; exit 1; }

# The rows of the table that follows the marker, after its two header lines,
# in the reference and in the README.
status=0
for doc in docs/reference.md README.md; do
  awk '/^<!-- codes: dqapi\/errors.def -->$/ { on = 1; skip = 2; next }
       on && /^\|/ { if (skip > 0) skip--; else print; next }
       on && skip == 0 { exit }' "$root/$doc" >"$work/table"
  if ! diff -u "$work/engine" "$work/table"; then
    echo "FAIL: the return code table of $doc differs from dqapi/errors.def (- engine, + $doc)"
    status=1
  fi
done

if [ -n "$dqadmin" ]; then
  listing=$("$dqadmin" codes) || { echo "FAIL: dqadmin codes exited non-zero"; exit 1; }
  while IFS='|' read -r _ number name _; do
    number=$(tr -d ' ' <<<"$number") name=$(tr -d ' `' <<<"$name")
    grep -Eq "(^|[^0-9])$number([^0-9].*)?$name([^A-Za-z]|$)" <<<"$listing" ||
      { echo "FAIL: dqadmin codes does not list $number $name"; status=1; }
  done <"$work/engine"
fi
[ $status -eq 0 ] && echo "$(wc -l <"$work/engine") codes agree"
exit $status
