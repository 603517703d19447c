#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes the
# rollout reader and the accessibility cache's reader for the given number of seconds in all (default 60),
# half each. New inputs go to build-fuzz/corpus, never into the seed corpus; a crash leaves its input in
# build-fuzz/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLOWMARK_SANITIZE=ON \
  -DGLOWMARK_FUZZ=ON -DGLOWMARK_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_ingest fuzz_atspi_cache
half=$(( (seconds + 1) / 2 ))
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build-fuzz/corpus/ingest build-fuzz/corpus/atspi
build-fuzz/tests/fuzz/fuzz_ingest -max_total_time="$half" -timeout=10 -max_len=16384 -print_final_stats=1 \
  -dict=tests/fuzz/ingest.dict -artifact_prefix=build-fuzz/ build-fuzz/corpus/ingest tests/fuzz/corpus/ingest
build-fuzz/tests/fuzz/fuzz_atspi_cache -max_total_time="$half" -timeout=10 -max_len=16384 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus/atspi tests/fuzz/corpus/atspi
