#!/usr/bin/env bash
# Opening a saved tree as a scene, and the tool's build and render, for one
# build of this library or for two of them side by side ("after" the first,
# "before" the second, e.g. an older commit built in a directory of its own):
#  1. readNodeFile of 1,000,000 terrain points in a fresh process each time:
#     osgconv's plain .osgb of the same points (the yardstick of each round),
#     the .clusterb and the compact .cluster; open time, resident memory with
#     the scene held and the peak, and what stays resident once it is released
#     (before and after malloc_trim, and with the allocator's mmap threshold
#     fixed, which stops it from keeping freed large blocks in its heap);
#  2. a 65,536-point .clusterb, the size of a tile, opened again and again in
#     one process as the pager opens tiles;
#  3. yarlo-cluster build of BIG points to .clusterb and render of that file:
#     wall time and peak resident memory (GNU time), bytes a point;
#  4. the binary decode into the flat form, the cloud made from it and the
#     whole readNode of the same bytes in memory, beside a copy of them
#     (Google Benchmark; the first build only).
# Rounds run interleaved (each round every variant and file once), so a busy
# machine slows all alike; every figure is a median over the rounds, every
# ratio taken within a round. All inputs are generated in WORK.
#   bash bench/flat_table.sh BUILD_DIR [BEFORE_BUILD_DIR]
# ROUNDS=N rounds (default 3); BIG="4000000 10000000" the sizes for build and
# render (default 4000000; 10M needs about 10 GB for a build that makes
# cluster objects); TILE_OPENS=N opens of the tile a round (default 100);
# WORK=DIR keeps the inputs there (default a temporary directory, removed).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: bench/flat_table.sh BUILD_DIR [BEFORE_BUILD_DIR]" >&2; exit 2; }
after="$(mkdir -p "$1" && cd "$1" && pwd)"
before=""
if [ $# -eq 2 ]; then
    [ -f "$2/CMakeCache.txt" ] || { echo "$2: not a configured build directory" >&2; exit 2; }
    before="$(cd "$2" && pwd)"
fi
rounds="${ROUNDS:-3}"
big="${BIG:-4000000}"
opens="${TILE_OPENS:-100}"
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$opens" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS and TILE_OPENS must be positive counts" >&2; exit 2; }
if [ -n "${WORK:-}" ]; then
    work="$WORK"
    mkdir -p "$work"
else
    work="$(mktemp -d /tmp/yarlo-flat-bench.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
fi
command -v osgconv >/dev/null && [ -x /usr/bin/time ] || bash "$root/scripts/install-deps.sh" --bench

echo "building in $after${before:+ and $before}" >&2
cmake -S "$root" -B "$after" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$after" -j 6 --target yarlo-cluster osgdb_cluster flat_open bench_flat >/dev/null
[ -z "$before" ] || cmake --build "$before" -j 6 --target yarlo-cluster osgdb_cluster >/dev/null
open="$after/bench/flat_open"

echo "making inputs in $work" >&2
g++ -O2 -o "$work/make_terrain" "$root/bench/tile/make_terrain.cpp"
for n in 1000000 65536 $big; do [ -f "$work/t$n.ply" ] || "$work/make_terrain" "$work/t$n.ply" "$n"; done
[ -f "$work/t1000000.osgb" ] || osgconv "$work/t1000000.ply" "$work/t1000000.osgb" >/dev/null
# The encodings are the same before and after: one file serves both.
for f in t1000000.clusterb t1000000.cluster t65536.clusterb; do
    [ -f "$work/$f" ] || "$after/tools/yarlo-cluster" build "$work/${f%.*}.ply" -o "$work/$f" -q
done

variants="after${before:+ before}"
dirOf() { if [ "$1" = after ]; then echo "$after"; else echo "$before"; fi; }
# Runs flat_open with the variant's plug-in and library: "variant label figures...".
opened() {
    local variant="$1" label="$2" dir; dir="$(dirOf "$1")"; shift 2
    printf '%s %s %s\n' "$variant" "$label" "$(env OSG_LIBRARY_PATH="$dir/lib" LD_LIBRARY_PATH="$dir" "$@")"
}
# Runs a tool command under GNU time: "variant label seconds peak_kB".
timed() {
    local variant="$1" label="$2"; shift 2
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/last.out" 2> "$work/last.err" \
        || { cat "$work/last.err" >&2; exit 1; }
    printf '%s %s %s\n' "$variant" "$label" "$(cat "$work/time.txt")"
}

results="$work/results.txt"
: > "$results"
for r in $(seq "$rounds"); do
    echo "round $r of $rounds" >&2
    for v in $variants; do
        {
            echo "round $r"
            for f in osgb clusterb cluster; do opened "$v" "open.$f" "$open" "$work/t1000000.$f"; done
            opened "$v" "fixed.clusterb" env GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 "$open" "$work/t1000000.clusterb"
            opened "$v" "fixed.cluster" env GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 "$open" "$work/t1000000.cluster"
            opened "$v" "tile" "$open" "$work/t65536.clusterb" "$opens"
            tool="$(dirOf "$v")/tools/yarlo-cluster"
            for n in $big; do
                rm -f "$work/$v-$n.clusterb"
                timed "$v" "build.$n" "$tool" build "$work/t$n.ply" -o "$work/$v-$n.clusterb" -q
                timed "$v" "render.$n" "$tool" render "$work/$v-$n.clusterb" -o "$work/$v-$n.png" -q
            done
        } >> "$results"
    done
done
rm -f "$work"/*-*.clusterb "$work"/*.png

echo "decoding (Google Benchmark, $rounds repetitions interleaved)" >&2
YARLO_BENCH_CLUSTERB="$work/t1000000.clusterb" "$after/bench/bench_flat" --benchmark_repetitions="$rounds" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/decode.json" --benchmark_out_format=json >/dev/null

/usr/bin/python3 - "$results" "$work/decode.json" "$rounds" "$opens" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, statistics, sys
results, decode, rounds, opens, cores, load = sys.argv[1:7]
rows = {}  # (variant, label) -> one dict of figures a round
current = None
for line in open(results):
    words = line.split()
    if words[0] == "round":
        current = int(words[1])
        continue
    variant, label, figures = words[0], words[1], words[2:]
    if label.startswith(("build.", "render.")):
        d = {"s": float(figures[0]), "peak_kB": float(figures[1])}
    else:
        d = {figures[i]: float(figures[i + 1]) for i in range(0, len(figures), 2)}
    d["round"] = current
    rows.setdefault((variant, label), []).append(d)
variants = [v for v in ("after", "before") if (v, "open.osgb") in rows]
med = statistics.median

def figure(variant, label, key):
    return med(d[key] for d in rows[(variant, label)])

def ratio(variant, label, key, over_label, over_variant=None, over_key=None):
    """The median over the rounds of a figure over another of the same round."""
    over = {d["round"]: d[over_key or key] for d in rows[(over_variant or variant, over_label)]}
    return med(d[key] / over[d["round"]] for d in rows[(variant, label)])

print("machine: %s cores, shared; load average %s at the end; medians of %s interleaved rounds" % (cores, load, rounds))
print()
print("readNodeFile of 1,000,000 terrain points, a fresh process each time (ratios: to the .osgb of the same round)")
print("%-7s %-30s %9s %7s %13s %7s %9s" % ("build", "file", "open s", "x osgb", "resident MB", "x osgb", "peak MB"))
names = {"osgb": ".osgb by osgconv (no LOD)", "clusterb": ".clusterb", "cluster": ".cluster (compact text)"}
for v in variants:
    for f in ("osgb", "clusterb", "cluster"):
        label = "open." + f
        print("%-7s %-30s %9.3f %7.2f %13.1f %7.2f %9.1f" % (v, names[f], figure(v, label, "open_s"),
              ratio(v, label, "open_s", "open.osgb"), figure(v, label, "rss_MB"),
              ratio(v, label, "rss_MB", "open.osgb"), figure(v, label, "peak_MB")))
print("(resident includes the process's own %.1f MB before the open)" % figure(variants[0], "open.osgb", "base_MB"))
print()
print("memory given back once the scene is released (MB resident; the allocator's free heap kept beside it)")
print("%-7s %-12s %9s %9s %10s %10s %9s %9s %18s" % ("build", "file", "held", "peak", "released", "heap free",
      "trimmed", "trim s", "fixed threshold"))
for v in variants:
    for f in ("clusterb", "cluster"):
        label = "open." + f
        print("%-7s %-12s %9.1f %9.1f %10.1f %10.1f %9.1f %9.4f %18.1f" % (v, "." + f, figure(v, label, "rss_MB"),
              figure(v, label, "peak_MB"), figure(v, label, "released_MB"), figure(v, label, "free_MB"),
              figure(v, label, "trimmed_MB"), figure(v, label, "trim_s"), figure(v, "fixed." + f, "released_MB")))
print("(released: after the last reference goes; heap free: the allocator's free heap bytes, resident or not;")
print(" trimmed: then malloc_trim(0); fixed threshold: released, run with")
print(" GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072, which keeps every large block out of the heap)")
print()
print("a 65,536-point .clusterb opened %s times in one process (median of a round's opens, then of the rounds)" % opens)
for v in variants:
    line = "%-7s %9.2f ms, resident after the last close %.1f MB" % (v, figure(v, "tile", "repeat_s") * 1e3,
                                                                   figure(v, "tile", "final_MB"))
    if v == "after" and "before" in variants:
        line += "; %.1fx faster than before (goal 5x)" % (1 / ratio("after", "tile", "repeat_s", "tile", "before"))
    print(line)
print()
sizes = sorted({int(l.split(".")[1]) for (_, l) in rows if l.startswith("build.")})
if sizes:
    print("yarlo-cluster on terrain points (GNU time: wall and peak resident)")
    print("%-7s %-8s %11s %9s %10s %14s" % ("build", "command", "points", "wall s", "peak GB", "bytes a point"))
    for n in sizes:
        for command in ("build", "render"):
            for v in variants:
                label = "%s.%d" % (command, n)
                peak = figure(v, label, "peak_kB") * 1024
                print("%-7s %-8s %11d %9.2f %10.2f %14.0f" % (v, command, n, figure(v, label, "s"), peak / 1e9, peak / n))
            if "before" in variants:
                print("        %s %d: after / before wall %.2f, peak %.2f" % (command, n,
                      ratio("after", label, "s", label, "before"), ratio("after", label, "peak_kB", label, "before")))
    print()
bench = {}
for b in json.load(open(decode))["benchmarks"]:
    # One repetition has no aggregates: its single run is the median.
    if b.get("aggregate_name") == "median" or (rounds == "1" and b.get("run_type") == "iteration"):
        bench[b["run_name"]] = b
if bench:
    copy = bench["BM_CopyBytes"]["real_time"]
    print("the 1,000,000-point .clusterb from memory, after (Google Benchmark, median of %s)" % rounds)
    print("%-42s %9s %16s %9s" % ("step", "ms", "M vertices / s", "x copy"))
    for name, what in (("BM_CopyBytes", "copy of the file's bytes (yardstick)"),
                       ("BM_ReadFlat", "decode into the flat form"),
                       ("BM_CloudFromFlat", "cloud made from the flat form"),
                       ("BM_ReadNodeStream", "readNode of the stream (all of it)")):
        b = bench[name]
        print("%-42s %9.1f %16.1f %9.1f" % (what, b["real_time"], b["Mvertices_per_s"], b["real_time"] / copy))
PY
