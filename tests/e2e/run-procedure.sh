#!/bin/sh
# Runs one end-to-end procedure (argument 2) with the interpreter (argument 1)
# after appending the shared helpers.rexx to it, since REXX has no include.
# Meant to run inside run-isolated.sh, whose DQAPI_HOME holds the copy.
regina=$1
procedure=$2
combined="$DQAPI_HOME/$(basename "$procedure")"
cat "$procedure" "$(dirname "$0")/helpers.rexx" >"$combined" || exit 1
exec "$regina" "$combined"
