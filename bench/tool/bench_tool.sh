#!/usr/bin/env bash
# yarlo-cluster on 1,000,000-point PLY files, ascii and binary: read, build
# and write timed by phase, the tool's PLY reader against the toolkit's, and a
# render of the million-point tree at 1024x768 with its peak memory.
# Prints one table; every figure comes from this one run.
#   bash bench/tool/bench_tool.sh [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target yarlo-cluster yarlo_tool_bench >/dev/null
tool="$root/build/tools/yarlo-cluster"

echo "reading (Google Benchmark, median of 5 repetitions of 3 reads; clouds in $work)" >&2
YARLO_BENCH_CLOUD_DIR="$work" "$root/build/bench/yarlo_tool_bench" \
    --benchmark_format=csv 2>/dev/null > "$work/read.csv"
median() { grep "^\"$1/$2/.*_median\"" "$work/read.csv" | cut -d, -f3; }

field() { sed -n "s/^$1 .*$2 \([0-9.]* [a-z]*\).*/\1/p" "$3" | head -n1; }
peak() { awk '/Maximum resident/ {printf "%.0f MB", $6 / 1024}' "$1"; }

printf '\n%-8s %12s %14s %10s %12s %12s %12s %10s\n' "PLY" "read (tool)" "read (toolkit)" "ratio" "build" "write" "file" "peak RSS"
for kind in ascii binary; do
    arg=0; [ "$kind" = binary ] && arg=1
    ours=$(median BM_ReadPly_Tool $arg); theirs=$(median BM_ReadPly_Toolkit $arg)
    /usr/bin/time -v "$tool" build "$work/cloud_$kind.ply" -o "$work/cloud_$kind.cluster" \
        > "$work/build_$kind.out" 2> "$work/build_$kind.err"
    read_e2e=$(sed -n 's/.*read in \([0-9.]* [a-z]*\)).*/\1/p' "$work/build_$kind.out")
    built=$(sed -n 's/.*built in \([0-9.]* [a-z]*\).*/\1/p' "$work/build_$kind.out")
    written=$(sed -n 's/^write .*(\(.*\), \([0-9.]* [a-z]*\))$/\2/p' "$work/build_$kind.out")
    size=$(sed -n 's/^write .*(\(.*\), \([0-9.]* [a-z]*\))$/\1/p' "$work/build_$kind.out")
    printf '%-8s %9.1f ms %11.1f ms %9.1fx %12s %12s %12s %10s\n' "$kind" "$ours" "$theirs" \
        "$(echo "$theirs / $ours" | bc -l)" "$built" "$written" "$size" "$(peak "$work/build_$kind.err")"
    echo "         (end to end, the tool's read line said: $read_e2e)"
done

/usr/bin/time -v "$tool" render "$work/cloud_binary.cluster" -o "$work/cloud.png" --width 1024 --height 768 \
    > "$work/render.out" 2> "$work/render.err"
start=$(date +%s.%N)
"$tool" render "$work/cloud_binary.cluster" -o "$work/cloud2.png" -q
total=$(echo "$(date +%s.%N) - $start" | bc -l)
loaded=$(sed -n 's/.*loaded in \([0-9.]* [a-z]*\)).*/\1/p' "$work/render.out")
scene=$(sed -n 's/.*scene \([0-9.]* [a-z]*\), frame.*/\1/p' "$work/render.out")
frame=$(sed -n 's/.*frame \([0-9.]* [a-z]*\) on .*/\1/p' "$work/render.out")
drawn=$(sed -n 's/.*, \([0-9]*\) points drawn.*/\1/p' "$work/render.out")
printf '\nrender of the 1,000,000-point tree at 1024x768: load %s, scene %s, frame %s (%s points drawn),\n' \
    "$loaded" "$scene" "$frame" "$drawn"
printf 'whole command %.1f s (second run), peak RSS %s\n' "$total" "$(peak "$work/render.err")"
