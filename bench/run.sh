#!/usr/bin/env bash
# Builds the benchmarks with the default preset and prints every figure, each
# beside its reference from the same run. Nothing here asserts: the figures
# are for reading (bench/RESULTS.md keeps a run with its machine).
#
#   bench/run.sh            all figures (about 10 minutes)
#   bench/run.sh --quick    smaller counts, for a look (under a minute)
#
# The charts (throughput and wake-up by pairs, cost by depth) are drawn with
# gnuplot as SVG files beside bench/RESULTS.md after a full run, and into a
# temporary directory (named at the end) after a quick one.
#
# BENCH_BUILD_DIR builds into that directory instead of the preset's.
# BENCH_PG_URI names a PostgreSQL server for the server figures; without it
# a throwaway server is started with scripts/pg-test-server.sh and stopped
# at the end (skipped, and said so, when that cannot be done).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

targets=(per_call rxstack_queue pairs depth receive_memory interrupt)
if [ -n "${BENCH_BUILD_DIR:-}" ]; then
  build=$BENCH_BUILD_DIR
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  build=build/default
  cmake --preset default >/dev/null
fi
if cmake --build "$build" --target help | grep pg_per_call >/dev/null; then
  targets+=(pg_per_call pg_after_clear pg_vacuum)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
bin=$build/bench

pgdir=""
pooldir=""
BENCH_DATA_DIR=$(mktemp -d /tmp/vumo-bench-data.XXXXXX)
export BENCH_DATA_DIR
cleanup() {
  [ -n "$pooldir" ] && { scripts/pg-pooler.sh stop "$pooldir"; rm -rf "$pooldir"; }
  [ -n "$pgdir" ] && { scripts/pg-test-server.sh stop "$pgdir"; rm -rf "$pgdir"; }
  [ $quick -eq 0 ] && rm -rf "$BENCH_DATA_DIR"
  true
}
trap cleanup EXIT
if [ -z "${BENCH_PG_URI:-}" ] && [ -x "$bin/pg_per_call" ]; then
  pgdir=$(mktemp -d /tmp/vumo-bench-pg.XXXXXX)
  if exports=$(scripts/pg-test-server.sh start "$pgdir" 2>/dev/null); then
    eval "$exports"
    export BENCH_PG_URI=$DQAPI_TEST_PG_URI
    pooldir=$(mktemp -d /tmp/vumo-bench-pool.XXXXXX)
    if exports=$(scripts/pg-pooler.sh start "$pooldir" "$(cat "$pgdir/port")" 2>/dev/null); then
      eval "$exports"
      export BENCH_POOL_SESSION_URI=$DQAPI_TEST_POOL_SESSION_URI BENCH_POOL_TX_URI=$DQAPI_TEST_POOL_TX_URI
    else
      echo "(no pooler could be started; the pooler figures are skipped)"
    fi
  else
    echo "(no throwaway PostgreSQL server could be started; the server figures are skipped)"
  fi
fi

echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
     "$(free -g | awk '/^Mem:/ {print $2}') GiB memory, $(uname -sr)"
echo "store:   files under ${TMPDIR:-/tmp} ($(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'))"
echo "command: bench/run.sh $*"

if [ $quick -eq 1 ]; then
  "$bin/per_call" --count=5000 --runs=3
  "$bin/rxstack_queue" --count=20 --runs=1
  "$bin/pairs" --count=500 --paced=50 --runs=1
  "$bin/depth" --calls=500 --runs=1 --max-depth=100000
  "$bin/receive_memory" --entries=10000 --runs=1
  "$bin/interrupt" --rounds=5
  [ -x "$bin/pg_per_call" ] && "$bin/pg_per_call" --count=500 --runs=1
  if [ -x "$bin/pg_after_clear" ] && [ -n "${BENCH_PG_URI:-}" ]; then
    printf '\n5b. Right after a clear on a PostgreSQL system\n'
    "$bin/pg_after_clear" --entries=500 --fill=2000 "$BENCH_PG_URI"
  fi
  [ -x "$bin/pg_vacuum" ] && "$bin/pg_vacuum" --seconds=5
else
  "$bin/per_call"
  "$bin/rxstack_queue"
  "$bin/pairs"
  "$bin/depth"
  "$bin/receive_memory"
  "$bin/interrupt"
  [ -x "$bin/pg_per_call" ] && "$bin/pg_per_call"
  if [ -x "$bin/pg_after_clear" ] && [ -n "${BENCH_PG_URI:-}" ]; then
    printf '\n5b. Right after a clear on a PostgreSQL system\n'
    "$bin/pg_after_clear" "$BENCH_PG_URI"
  fi
  [ -x "$bin/pg_vacuum" ] && "$bin/pg_vacuum"
fi

charts=bench
[ $quick -eq 1 ] && charts=$BENCH_DATA_DIR
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='$BENCH_DATA_DIR'; out='$charts'" bench/charts.gp
  echo
  echo "charts: $charts/pairs-throughput.svg $charts/pairs-wakeup.svg $charts/depth.svg"
else
  echo
  echo "(no gnuplot: the charts are not drawn; scripts/install-deps.sh installs it)"
fi
