#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset (clang, VUMO_FUZZ=ON,
# AddressSanitizer and UBSan) and runs each for a bounded time: the package's
# against its recording doubles, starting from tests/fuzz/corpus, and the
# engine's on real stores, starting from tests/fuzz/engine_corpus. Fails on a
# crash, a sanitizer report, a leak or a broken check; the input that did it
# is kept in build/fuzz/artifacts. FUZZ_SECONDS sets each target's run time
# (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target package_fuzzer engine_fuzzer -j"$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vumo-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts" "$scratch/package" "$scratch/engine"

# New inputs go to the scratch directories, named first, so the committed
# corpora are only read. A data length argument may ask for up to 2 GiB,
# which the sanitizer's heap gives without touching it: the malloc limit
# sits just above that, the resident limit stays at libFuzzer's 2 GiB.
echo "--- package_fuzzer"
timeout $((seconds + 300)) build/fuzz/tests/fuzz/package_fuzzer \
  -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=2100 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$scratch/package" tests/fuzz/corpus
# The engine's inputs are call sequences; 2 KiB holds the 64 calls an input
# may make. Every input makes its stores in a directory of its own, in memory
# under /dev/shm (else /tmp), and removes it: on a disk the syncs of force
# queues cut the inputs a second to a handful. The log's checkpoint
# thresholds are divided, so that an input's calls meet the checkpoint
# thread's rounds and the log's restarts as well.
echo "--- engine_fuzzer"
DQAPI_TEST_CHECKPOINT_DIVISOR=32 timeout $((seconds + 300)) build/fuzz/tests/fuzz/engine_fuzzer \
  -max_total_time="$seconds" -timeout=10 -max_len=2048 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$scratch/engine" tests/fuzz/engine_corpus
