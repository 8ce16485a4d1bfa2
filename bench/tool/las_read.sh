#!/usr/bin/env bash
# LAS reading against binary PLY reading, both from a mapped file, on the same
# 1,000,000 points: the PLY with uchar colours (15 bytes a point), the LAS in
# point format 2 (colour, intensity, classification; 26 bytes a point). The
# repetitions of the two run interleaved, so a busy machine slows both alike.
# Prints one table of medians and their ratio (a million points: the
# milliseconds are also the nanoseconds a point).
#   bash bench/tool/las_read.sh [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$root/build" -j 6 --target yarlo_tool_bench >/dev/null
YARLO_BENCH_CLOUD_DIR="$work" "$root/build/bench/yarlo_tool_bench" \
    --benchmark_filter='BM_ReadLas_Tool|BM_ReadPly_Tool/1' --benchmark_repetitions=9 \
    --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null > "$work/las.csv"
median() { grep "^\"$1.*_median\"" "$work/las.csv" | cut -d, -f3; }
las=$(median BM_ReadLas_Tool); ply=$(median BM_ReadPly_Tool/1)
printf '%-34s %12s %14s %14s %10s\n' "reader (1,000,000 points)" "median" "ns per point" "bytes a point" "MB/s"
printf '%-34s %9.1f ms %14.1f %14d %10.0f\n' "binary PLY, xyz + rgb (yardstick)" "$ply" "$ply" 15 "$(echo "15 / $ply * 1000" | bc -l)"
printf '%-34s %9.1f ms %14.1f %14d %10.0f\n' "LAS format 2, xyz + rgb + i + c" "$las" "$las" 26 "$(echo "26 / $las * 1000" | bc -l)"
printf 'LAS / PLY per point: %.2f; per byte of file: %.2f\n' "$(echo "$las / $ply" | bc -l)" "$(echo "$las / $ply * 15 / 26" | bc -l)"
