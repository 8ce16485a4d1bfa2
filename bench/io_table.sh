#!/usr/bin/env bash
# Runs bench_io once and prints its medians with the ratios to the yardsticks
# measured in the same run. Usage: bench/io_table.sh [build dir] (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
dir="$build/bench-io"
mkdir -p "$dir"
cmake -S . -B "$build" -DYARLO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_io >/dev/null
# Interleaved repetitions: the machine is shared, and drift would skew the ratios.
YARLO_BENCH_DIR="$dir" "$build/bench/bench_io" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_format=json --benchmark_out="$dir/result.json" --benchmark_out_format=json >/dev/null
/usr/bin/python3 - "$dir/result.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].split("/iterations")[0]
    rows[name] = b
def ms(name): return rows[name]["real_time"]
print("%-30s %10s %9s %9s" % ("median of one run", "ms", "file MB", "peak MiB"))
for name, b in rows.items():
    print("%-30s %10.0f %9s %9s" % (name, b["real_time"],
          "%.1f" % b["file_MB"] if "file_MB" in b else "", "%.1f" % b["peak_MiB"] if "peak_MiB" in b else ""))
print()
print("flat block write / printf write       %.2f" % (ms("BM_ClusterWrite/0") / ms("BM_PrintfWrite")))
print("toolkit Output write / printf write   %.2f" % (ms("BM_ToolkitOutputWrite") / ms("BM_PrintfWrite")))
print("flat block read / toolkit Input read  %.2f" % (ms("BM_ClusterRead/0") / ms("BM_ToolkitInputRead")))
print("toolkit Input read / strtof read      %.2f" % (ms("BM_ToolkitInputRead") / ms("BM_StrtofRead")))
print("M-tree write / printf write           %.2f" % (ms("BM_ClusterWrite/1") / ms("BM_PrintfWrite")))
print("M-tree read / toolkit fields of file  %.2f" % (ms("BM_ClusterRead/1") / ms("BM_ToolkitFieldsOfTreeFile")))
print()
yardstick = ms("BM_StrtofRead") + ms("BM_AllocateClusters/0")
# Each timed read starts on a heap handed back to the system (malloc_trim), so
# its clusters cost the page faults of fresh memory: the same yardstick with
# the clusters allocated that way (/2) is the fair one beside the warm one.
fresh = ms("BM_StrtofRead") + ms("BM_AllocateClusters/2")
for form, arg in (("indented", "0"), ("compact", "1")):
    direct, toolkit = rows["BM_TextRead/%s/0" % arg], rows["BM_TextRead/%s/1" % arg]
    print("%-8s text: toolkit reader / direct  %.2f" % (form, toolkit["real_time"] / direct["real_time"]))
    print("%-8s text: direct / (strtof + 2N-1) %.2f" % (form, direct["real_time"] / yardstick))
    print("%-8s text: direct / (strtof + 2N-1 in fresh memory) %.2f" % (form, direct["real_time"] / fresh))
    print("%-8s text: read peak / finished tree %.3f" % (form, direct["peak_MiB"] / direct["tree_MiB"]))
print()
read = rows["BM_BinaryRead"]
print("binary read, vertices per second      %.2f M" % (1e3 / ms("BM_BinaryRead")))
# N vertices make 2N-1 clusters: no reader of this tree can pass the rate of
# allocating them alone in fresh memory.
print("ceiling of allocating 2N-1 clusters in fresh memory, vertices per second %.2f M" % (1e3 / ms("BM_AllocateClusters/2")))
print("binary read / clusters allocated      %.2f" % (ms("BM_BinaryRead") / ms("BM_AllocateClusters/0")))
print("binary read / allocated, fresh memory %.2f" % (ms("BM_BinaryRead") / ms("BM_AllocateClusters/2")))
print("binary read / same tree linked        %.2f" % (ms("BM_BinaryRead") / ms("BM_AllocateClusters/1")))
print("binary read peak / finished tree      %.3f" % (read["peak_MiB"] / read["tree_MiB"]))
print("binary file, bytes per vertex         %.2f" % rows["BM_BinaryWrite"]["bytes_per_vertex"])
print("compact text write / binary write     %.2f" % (ms("BM_CompactTextWrite") / ms("BM_BinaryWrite")))
PY
