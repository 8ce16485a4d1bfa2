#!/usr/bin/env bash
# LAS reading against binary PLY reading, both from a mapped file, on the same
# 1,000,000 points: the PLY with uchar colours (15 bytes a point), the LAS in
# point format 2 (colour, intensity, classification; 26 bytes a point), once
# with 16-bit colour and once with 0-255 in the 16-bit fields. Beside them the
# floor of any read from a mapping: mapping each file, touching each of its
# pages once and unmapping it. The repetitions run interleaved, so a busy
# machine slows all alike. Prints one table of medians and their ratios (a
# million points: the milliseconds are also the nanoseconds a point) for the
# files as just written, and one for the same files once dropped from the page
# cache and read back: the kernel keeps a file read from disk in larger pieces
# than one written in small writes, which makes mapping it several times
# cheaper, so the two states differ and each is made afresh for its table.
#   bash bench/tool/las_read.sh [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$root/build" -j 6 --target yarlo_tool_bench >/dev/null
files="$work/cloud_binary.ply $work/cloud.las $work/cloud_8bit.las"
measure() {
    YARLO_BENCH_CLOUD_DIR="$work" "$root/build/bench/yarlo_tool_bench" \
        --benchmark_filter='BM_ReadLas_Tool|BM_ReadPly_Tool/1|BM_TouchPages' --benchmark_repetitions=9 \
        --benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null > "$work/las.csv"
    median() { grep "^\"$1/.*_median\"" "$work/las.csv" | cut -d, -f3; }
    ply=$(median BM_ReadPly_Tool/1); las=$(median BM_ReadLas_Tool/0); las8=$(median BM_ReadLas_Tool/1)
    plyPages=$(median BM_TouchPages/0); lasPages=$(median BM_TouchPages/1)
    row() { printf '%-44s %9.1f ms %14.1f %14d %10.0f\n' "$1" "$2" "$2" "$3" "$(echo "$3 / $2 * 1000" | bc -l)"; }
    printf '%-44s %12s %14s %14s %10s\n' "$1" "median" "ns per point" "bytes a point" "MB/s"
    row "binary PLY, xyz + rgb (yardstick)" "$ply" 15
    row "LAS format 2, xyz + rgb + i + c" "$las" 26
    row "LAS format 2, 8-bit rgb in 16-bit fields" "$las8" 26
    row "floor: map, touch, unmap the PLY's pages" "$plyPages" 15
    row "floor: map, touch, unmap the LAS's pages" "$lasPages" 26
    printf 'LAS / PLY per point: %.2f (8-bit colour %.2f); per byte of file: %.2f\n' "$(echo "$las / $ply" | bc -l)" \
        "$(echo "$las8 / $ply" | bc -l)" "$(echo "$las / $ply * 15 / 26" | bc -l)"
    printf "the LAS's pages alone / the whole PLY read: %.2f; above the floor, LAS / PLY: %.2f\n" \
        "$(echo "$lasPages / $ply" | bc -l)" "$(echo "($las - $lasPages) / ($ply - $plyPages)" | bc -l)"
}
# The benchmark writes the files it does not find: one run makes them, and
# they are on the disk before anything is timed.
rm -f $files
YARLO_BENCH_CLOUD_DIR="$work" "$root/build/bench/yarlo_tool_bench" --benchmark_filter='BM_ReadLas_Tool|BM_ReadPly_Tool/1' >/dev/null 2>&1
for f in $files; do sync "$f"; done
measure "1,000,000 points, files as just written"
echo
for f in $files; do
    sync "$f"
    dd if="$f" iflag=nocache count=0 status=none
    cat "$f" > /dev/null
done
measure "the same files read back from disk"
