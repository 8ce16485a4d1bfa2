#!/usr/bin/env bash
# Configures, builds and runs the tests. With --sanitize, the same in build-asan
# under AddressSanitizer and UndefinedBehaviorSanitizer; with --tsan, in
# build-tsan under ThreadSanitizer, where any report of a race fails the test
# that met it (the tool's own threads included: the tests run the tool built so).
# --clang builds with clang and every warning an error, --no-eight-wide
# leaves the AVX2 cull path out (every cull test then runs the one-at-a-time
# path); either goes with the others and adds to the build directory's name,
# e.g. build-clang-no-eight-wide.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build
flags=()
suffix=
for arg in "$@"; do
    case "$arg" in
        --sanitize)
            build=build-asan
            flags+=(-DYARLO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DYARLO_BUILD_BENCHMARKS=OFF)
            export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1"
            export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
            # A process that draws real frames skips the exit leak check (see
            # tools/offscreen/OffscreenContext.cpp); every other is leak checked.
            ;;
        --tsan)
            build=build-tsan
            flags+=(-DYARLO_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARLO_BUILD_BENCHMARKS=OFF)
            # A report ends the process with status 66, which fails the test; the
            # suppressions are for the software GL driver and the toolkit's own faults only.
            export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
            ;;
        --clang)
            suffix="$suffix-clang"
            flags+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
                    -DYARLO_BUILD_BENCHMARKS=OFF)
            ;;
        --no-eight-wide)
            suffix="$suffix-no-eight-wide"
            flags+=(-DYARLO_EIGHT_WIDE=OFF -DYARLO_BUILD_BENCHMARKS=OFF)
            ;;
        *)
            echo "usage: scripts/test.sh [--sanitize | --tsan] [--clang] [--no-eight-wide]" >&2
            exit 2
            ;;
    esac
done
build="$build$suffix"
jobs=$(nproc)

cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
# Real frames need no X server (EGL draws them without one); only the test
# that compares a picture drawn that way with one drawn under Xvfb starts an
# X server of its own, with xvfb-run.
ctest --test-dir "$build" --output-on-failure -j "$jobs"
