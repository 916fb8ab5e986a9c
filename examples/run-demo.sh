#!/usr/bin/env bash
# Builds the library, the engine and dqadmin (the demo preset: no tests, no
# benchmarks) and runs the demo procedure on the embedded default store,
# then leaves a few entries from the producer on a queue and shows them
# with dqadmin. It first installs the Debian packages of the build set
# (scripts/install-deps.sh build) when some are missing, which needs root or
# sudo; it installs nothing of the project's own: the store lives in a
# private DQAPI_HOME under the build directory, so your own queues are
# untouched, and the interpreter finds the libraries in the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh build
cmake --preset demo >/dev/null
cmake --build --preset demo -j"$(nproc)"

build=$root/build/demo
for f in "$build/dqapi/libDQAPI.so" "$build/package/libVOVUZAZU.so" "$build/tools/dqadmin"; do
  [ -e "$f" ] || { echo "run-demo: the build did not make $f" >&2; exit 1; }
done

# A fresh private store for every run; DQAPI_SYSTEMS would point elsewhere.
export DQAPI_HOME=$build/demo-home
rm -rf "$DQAPI_HOME"
unset DQAPI_SYSTEMS
export LD_LIBRARY_PATH=$build/package:$build/dqapi${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
dqadmin=$build/tools/dqadmin

echo
echo "=== demo.rexx on the default store in $DQAPI_HOME"
echo "    (a private store for this demo; your own store is not touched)"
regina "$root/examples/demo.rexx"

echo
echo "=== producer.rexx sends 3 entries to queue WORK; no consumer takes them"
regina "$root/examples/producer.rexx" WORK 3

echo
echo "=== dqadmin list: what the producer left"
"$dqadmin" list
echo
echo "=== dqadmin peek WORK"
"$dqadmin" peek WORK
echo
echo "Take them with:  DQAPI_HOME=$DQAPI_HOME LD_LIBRARY_PATH=$LD_LIBRARY_PATH \\"
echo "                 regina $root/examples/consumer.rexx WORK 3 1"
