#!/usr/bin/env bash
# Builds the libFuzzer harness of the cluster reader with clang in build-fuzz/
# and runs it. Usage: scripts/fuzz.sh [seconds] (default 60). Fails on any
# crash, leak, timeout or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus"

flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -DYARLO_MULTIRESOLUTION_LIBRARY -Iinclude)
# shellcheck disable=SC2207
osg=($(pkg-config --cflags --libs openscenegraph-osg openscenegraph-osgDB openscenegraph-osgUtil openthreads))
if [ ! -x "$out/fuzz_cluster_read" ] || [ -n "$(find src include tests/fuzz -newer "$out/fuzz_cluster_read" -print -quit)" ]; then
    clang++ "${flags[@]}" src/*.cpp tests/fuzz/fuzz_cluster_read.cpp "${osg[@]}" -o "$out/fuzz_cluster_read"
fi

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$out/fuzz_cluster_read" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -dict=tests/fuzz/cluster.dict -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/corpus" tests/fuzz/seeds
