#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build-fuzz/ and runs each: the
# cluster reader (text, then binary), the tool's LAS and PLY point readers
# and its LAZ decoder. Usage: scripts/fuzz.sh [seconds] (default 40, per harness). Fails
# on any crash, leak, timeout or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds="${1:-40}"
out=build-fuzz
mkdir -p "$out/corpus"

CC=clang CXX=clang++ cmake -S . -B "$out" -DYARLO_BUILD_FUZZERS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DYARLO_BUILD_TESTS=OFF -DYARLO_BUILD_EXAMPLES=OFF -DYARLO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target fuzz_cluster_read fuzz_cluster_binary fuzz_point_read fuzz_laz_read >/dev/null

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$out/tests/fuzz/fuzz_cluster_read" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -dict=tests/fuzz/cluster.dict -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" tests/fuzz/seeds
# The binary encoding, for as long again, from its own seeds.
mkdir -p "$out/corpus-binary"
"$out/tests/fuzz/fuzz_cluster_binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/binary-" "$out/corpus-binary" tests/fuzz/seeds-binary
# The point readers, whole against streamed, from small LAS and PLY files.
mkdir -p "$out/corpus-points"
"$out/tests/fuzz/fuzz_point_read" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -dict=tests/fuzz/points.dict -print_final_stats=1 \
    -artifact_prefix="$out/points-" "$out/corpus-points" tests/fuzz/seeds-points
# The LAZ decoder, from small files of every chunk layout.
mkdir -p "$out/corpus-laz"
"$out/tests/fuzz/fuzz_laz_read" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/laz-" "$out/corpus-laz" tests/fuzz/seeds-laz
