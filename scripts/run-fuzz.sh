#!/usr/bin/env bash
# Builds the package's fuzz target with the fuzz preset (clang, VUMO_FUZZ=ON,
# AddressSanitizer and UBSan) and runs it for a bounded time, starting from the
# corpus in tests/fuzz/corpus. Fails on a crash, a sanitizer report, a leak or
# a broken check; the input that did it is kept in build/fuzz/artifacts.
# FUZZ_SECONDS sets the run time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target package_fuzzer -j"$(nproc)"

scratch=$(mktemp -d /tmp/vumo-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

# New inputs go to the scratch directory, the first one named, so the
# committed corpus is only read. A data length argument may ask for up to
# 2 GiB, which the sanitizer's heap gives without touching it: the malloc
# limit sits just above that, the resident limit stays at libFuzzer's 2 GiB.
timeout $((seconds + 300)) build/fuzz/tests/fuzz/package_fuzzer \
  -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=2100 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" \
  "$scratch" tests/fuzz/corpus
