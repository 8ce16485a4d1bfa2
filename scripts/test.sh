#!/usr/bin/env bash
# Configures, builds and runs the tests. With --sanitize, the same in build-asan
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
    build=build-asan
    flags=(-DYARLO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DYARLO_BUILD_BENCHMARKS=OFF)
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # A process that draws real frames skips the exit leak check (see
    # tools/offscreen/OffscreenContext.cpp); every other is leak checked.
fi
jobs=$(nproc)

cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
# Real frames need no X server (EGL draws them without one); only the test
# that compares a picture drawn that way with one drawn under Xvfb starts an
# X server of its own, with xvfb-run.
ctest --test-dir "$build" --output-on-failure -j "$jobs"
