#!/usr/bin/env bash
# yarlo-cluster tile on terrain-like binary PLY clouds of 1, 10, 20 and 100
# million points, against two yardsticks measured in the same run: today's
# `build` of 2,000,000 points and the toolkit's osgconv turning the same
# 20,000,000-point PLY into one plain .osgb. Also peak memory, disk per point,
# seconds per million, the first picture of the 1M and the 100M pyramid, and
# the 100M run split into 8 parts. Prints one table; every figure is from this run.
#   bash bench/tile/bench_tile.sh [WORK_DIR]      (about 5 GB free needed; removed at the end)
# REPEAT=N repeats the yardstick comparison N times, interleaved (default 3).
# YARDSTICKS=1 runs only that comparison (2M and 20M clouds, no other sizes).
# OTHER_TOOL=PATH also times that build of yarlo-cluster's tile of 20M in the
# same rounds (an earlier commit, built in a directory of its own).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d /tmp/yarlo-tile-bench.XXXXXX)}"
repeat="${REPEAT:-3}"
only_yardsticks="${YARDSTICKS:-0}"
other="${OTHER_TOOL:-}"
mkdir -p "$work"
trap 'rm -rf "$work"/*.ply "$work"/p* "$work"/*.cluster "$work"/*.osgb' EXIT
# osgconv, GNU time and bc come with the benchmark packages.
command -v osgconv >/dev/null && [ -x /usr/bin/time ] && command -v bc >/dev/null || bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target yarlo-cluster >/dev/null
tool="$root/build/tools/yarlo-cluster"
g++ -O2 -o "$work/make_terrain" "$root/bench/tile/make_terrain.cpp"

# "seconds peak_MB" of a command, its output in $work/last.out.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/last.out" 2> "$work/last.err" \
        || { cat "$work/last.err" >&2; exit 1; }
    awk '{printf "%s %.0f\n", $1, $2 / 1024}' "$work/time.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "making clouds in $work" >&2
sizes="1000000 2000000 10000000 20000000 100000000"
[ "$only_yardsticks" = 1 ] && sizes="2000000 20000000"
for n in $sizes; do "$work/make_terrain" "$work/t$n.ply" "$n"; done

echo "yardsticks: build 2M, tile 20M, osgconv 20M${other:+, the other tile 20M}, interleaved x$repeat" >&2
b=(); t=(); o=(); tm=(); om=(); x=(); xm=()
for r in $(seq "$repeat"); do
    read -r s m < <(measure "$tool" build "$work/t2000000.ply" -o "$work/b.cluster" -q); b+=("$s")
    rm -rf "$work/p20"
    read -r s m < <(measure "$tool" tile "$work/t20000000.ply" -o "$work/p20" -q); t+=("$s"); tm+=("$m")
    read -r s m < <(measure osgconv "$work/t20000000.ply" "$work/o.osgb"); o+=("$s"); om+=("$m")
    if [ -n "$other" ]; then
        rm -rf "$work/p20other"
        read -r s m < <(measure "$other" tile "$work/t20000000.ply" -o "$work/p20other" -q); x+=("$s"); xm+=("$m")
    fi
done
build2=$(median "${b[@]}"); tile20=$(median "${t[@]}"); osg20=$(median "${o[@]}")
disk20=$(du -sb "$work/p20" | cut -f1)

f() { printf '%.2f' "$1"; }
mb() { printf '%.0f MB' "$1"; }
yardstickTable() {
    echo
    echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
    printf '%-44s %12s %12s %s\n' "run" "seconds" "peak RSS" "note"
    printf '%-44s %12s %12s %s\n' "build 2,000,000 (yardstick, median of $repeat)" "$(f "$build2")" "" "rounds: ${b[*]}"
    printf '%-44s %12s %12s %s\n' "osgconv 20,000,000 PLY -> .osgb (median)" "$(f "$osg20")" "$(mb "$(median "${om[@]}")")" "rounds: ${o[*]}"
    printf '%-44s %12s %12s %s\n' "tile 20,000,000 (median)" "$(f "$tile20")" "$(mb "$(median "${tm[@]}")")" \
        "$(echo "20 / $tile20" | bc -l | xargs printf '%.2f') M points/s; $(echo "$tile20 / $build2" | bc -l | xargs printf '%.2f') x build 2M (goal <= 0.33); $(echo "$tile20 / $osg20" | bc -l | xargs printf '%.2f') x osgconv (goal <= 1); rounds: ${t[*]}"
    if [ -n "$other" ]; then
        local tileOther; tileOther=$(median "${x[@]}")
        printf '%-44s %12s %12s %s\n' "other tool's tile 20,000,000 (median)" "$(f "$tileOther")" "$(mb "$(median "${xm[@]}")")" \
            "$(echo "$tileOther / $build2" | bc -l | xargs printf '%.2f') x build 2M; $(echo "$tileOther / $osg20" | bc -l | xargs printf '%.2f') x osgconv; this tool's tile takes $(echo "$tile20 / $tileOther" | bc -l | xargs printf '%.2f') x its time; rounds: ${x[*]}"
        cmp -s <(cd "$work/p20" && find tiles -type f | sort | xargs cat) <(cd "$work/p20other" && find tiles -type f | sort | xargs cat) \
            && echo "tiles of the two tools: identical" || echo "tiles of the two tools: DIFFERENT"
    fi
    printf '%-44s %12s %12s %s\n' "disk, 20,000,000" "" "" "$(echo "$disk20 / 20000000" | bc -l | xargs printf '%.1f') bytes per point (goal <= 40)"
}
if [ "$only_yardsticks" = 1 ]; then
    yardstickTable
    exit 0
fi

declare -A sec mem disk
for n in 1000000 10000000 100000000; do
    echo "tile ${n} points" >&2
    rm -rf "$work/p$n"
    read -r s m < <(measure "$tool" tile "$work/t$n.ply" -o "$work/p$n" -q)
    sec[$n]=$s; mem[$n]=$m; disk[$n]=$(du -sb "$work/p$n" | cut -f1)
done

echo "first pictures" >&2
read -r r1 r1m < <(measure "$tool" render "$work/p1000000/root.osgb" -o "$work/r1.png"); r1line=$(grep '^render' "$work/last.out")
read -r r100 r100m < <(measure "$tool" render "$work/p100000000/root.osgb" -o "$work/r100.png"); r100line=$(grep '^render' "$work/last.out")
rm -rf "$work/p1000000" "$work/p10000000"

echo "100M in 8 parts, one after another on this machine" >&2
rm -rf "$work/p100000000" "$work/pp"
parts=(); partmax=0
for i in $(seq 8); do
    read -r s m < <(measure "$tool" tile "$work/t100000000.ply" -o "$work/pp" --part "$i/8" -q)
    parts+=("$s"); partmax=$(echo "if ($s > $partmax) $s else $partmax" | bc -l)
done
read -r merge mergem < <(measure "$tool" tile --merge "$work/pp" -q)
partsum=$(printf '%s\n' "${parts[@]}" | paste -sd+ | bc -l)

yardstickTable
for n in 1000000 10000000 100000000; do
    printf '%-44s %12s %12s %s\n' "tile $n" "$(f "${sec[$n]}")" "$(mb "${mem[$n]}")" \
        "$(echo "${sec[$n]} * 1000000 / $n" | bc -l | xargs printf '%.2f') s per million; $(echo "${disk[$n]} / $n" | bc -l | xargs printf '%.1f') bytes per point on disk"
done
printf '%-44s %12s %12s %s\n' "render 1M pyramid (first picture)" "$(f "$r1")" "$(mb "$r1m")" "$r1line"
printf '%-44s %12s %12s %s\n' "render 100M pyramid (first picture)" "$(f "$r100")" "$(mb "$r100m")" \
    "$(echo "$r100 / $r1" | bc -l | xargs printf '%.2f') x the 1M one (goal <= 3); $r100line"
printf '%-44s %12s %12s %s\n' "100M, 8 parts one after another (sum)" "$(f "$partsum")" "" "slowest part $(f "$partmax") s; parts: ${parts[*]}"
printf '%-44s %12s %12s %s\n' "100M, merge of the 8 parts" "$(f "$merge")" "$(mb "$mergem")" ""
