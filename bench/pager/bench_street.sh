#!/usr/bin/env bash
# Street views of make_terrain pyramids: the time from arriving at street level
# to the full-detail view (no tile waiting, every tile the view reaches
# loaded), the foreground filled one second after arriving, points drawn per
# lit pixel at full detail, frame times and tiles loaded. Pyramids written by
# this build ("after") and, with BEFORE_TOOL, by another build's tile
# ("before", same tiles, its own root), run interleaved, medians of ROUNDS.
#   BEFORE_TOOL=path/to/yarlo-cluster bash bench/pager/bench_street.sh [WORK_DIR] [POINTS]
# POINTS defaults to 10000000 (about 2 GB free needed; 100000000: 16 GB).
# Every run keeps the toolkit's default pager (two threads) unless noted.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:-$(mktemp -d /tmp/yarlo-street-bench.XXXXXX)}"
points="${2:-10000000}"
rounds="${ROUNDS:-3}"
before="${BEFORE_TOOL:-}"
export STREET_STEPS="${STREET_STEPS:-60}"
mkdir -p "$work"
trap 'rm -rf "$work"/*.ply "$work"/after "$work"/before' EXIT
cmake -S "$root" -B "$root/build" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target yarlo-cluster street_view >/dev/null
tool="$root/build/tools/yarlo-cluster"
view="$root/build/bench/street_view"
export OSG_LIBRARY_PATH="$root/build/lib"
g++ -O2 -o "$work/make_terrain" "$root/bench/tile/make_terrain.cpp"

echo "terrain of $points points, pyramids" >&2
"$work/make_terrain" "$work/t.ply" "$points"
"$tool" tile "$work/t.ply" -o "$work/after" -q
[ -n "$before" ] && "$before" tile "$work/t.ply" -o "$work/before" -q
rm -f "$work/t.ply"

# name=value of the last line of street_view.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A lines
configs=(after after-all-cores after-no-precompile)
[ -n "$before" ] && configs=(before before-no-precompile "${configs[@]}")
for r in $(seq "$rounds"); do
    for c in "${configs[@]}"; do
        echo "round $r: $c" >&2
        dir="$work/${c%%-*}"
        case "$c" in
            *-all-cores) out=$("$view" "$dir/root.osgb" --threads "$(nproc)") ;;
            *-no-precompile) out=$(OSG_DO_PRE_COMPILE=OFF "$view" "$dir/root.osgb") ;;
            *) out=$("$view" "$dir/root.osgb") ;;
        esac
        lines[$c]+="$out"$'\n'
    done
done

echo
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $points points, $rounds rounds interleaved, medians"
printf '%-22s %9s %8s %8s %9s %6s %8s %8s %9s %8s %s\n' run "full(s)" "fg@1s" tiles "points" "pt/px" "descent" "walk" "walk p95" "walkfull" "rounds of full(s)"
for c in "${configs[@]}"; do
    declare -a full=() fg=() tiles=() pts=() ppp=() dms=() wms=() wp95=() wfull=()
    while IFS= read -r l; do
        [ -z "$l" ] && continue
        full+=("$(field full_s "$l")"); fg+=("$(field fg_1s "$l")"); tiles+=("$(field loaded "$l")")
        pts+=("$(field points "$l")"); ppp+=("$(field ppp "$l")"); dms+=("$(field descent_ms "$l")")
        wms+=("$(field walk_ms "$l")"); wp95+=("$(field walk_p95_ms "$l")"); wfull+=("$(field walk_full "$l")")
    done <<<"${lines[$c]}"
    printf '%-22s %9.2f %8.2f %8.0f %9.0f %6.2f %7.0fms %7.0fms %8.0fms %8.2f %s\n' "$c" "$(median "${full[@]}")" \
        "$(median "${fg[@]}")" "$(median "${tiles[@]}")" "$(median "${pts[@]}")" "$(median "${ppp[@]}")" "$(median "${dms[@]}")" \
        "$(median "${wms[@]}")" "$(median "${wp95[@]}")" "$(median "${wfull[@]}")" "${full[*]}"
done
echo "full: seconds from arriving at the street to the full-detail view (-1: not within the timeout); fg@1s: lit share"
echo "of the lower third one second after arriving; tiles loaded then; points drawn and points per lit pixel at full"
echo "detail; median frame times coming down and walking $STREET_STEPS frames; walkfull: share of walking frames at full detail."
