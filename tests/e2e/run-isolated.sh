#!/bin/sh
# Runs one end-to-end test command with a store of its own: a fresh, empty
# DQAPI_HOME made for this run and removed afterwards, so tests that run at
# the same time never see each other's queues nor the user's own store.
# The command's exit status is the test's.
home=$(mktemp -d "${TMPDIR:-/tmp}/dqapi-e2e.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export DQAPI_HOME="$home"
unset DQAPI_SYSTEMS XDG_DATA_HOME
"$@"
