#!/usr/bin/python3
"""Builders beside their yardsticks, on the same points, in one run.

Brute force (cluster count 1) beside fastcluster's centroid linkage (the
memory-saving linkage_vector and, where it fits, the matrix-based linkage);
the M-tree and Kd-tree builders beside a static KD-tree index and, when
python3-open3d is installed, its octree; every figure beside the cost of just
allocating as many clusters. Each measurement runs in a process of its own so
that its peak resident size is its own.

Usage: /usr/bin/python3 bench/compare_builders.py [path/to/bench_builders] [--quick]
(Debian's interpreter: it sees python3-fastcluster, python3-numpy, python3-open3d.)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
GIVEN = next((a for a in sys.argv[1:] if not a.startswith("--")), None)
BENCH = GIVEN or os.path.join(ROOT, "build", "bench", "bench_builders")
QUICK = "--quick" in sys.argv
BF_SIZES = [1000, 2000, 10000] if QUICK else [1000, 2000, 10000, 20000, 50000]
MATRIX_LIMIT = 20000          # linkage() holds N^2/2 doubles: 10 GB at 50,000
BIG = 200000 if QUICK else 1000000


def run_measured(argv):
    """Runs argv; returns its output and the peak resident MiB of that process alone."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(argv, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(argv), err.read()))
        return out.read(), usage.ru_maxrss / 1024.0


def bench(name, repetitions):
    """Median real time (s) of one Google Benchmark case, its counters, and the process peak (MiB)."""
    out, peak = run_measured([BENCH, "--benchmark_filter=^%s$" % name, "--benchmark_format=json",
                              "--benchmark_repetitions=%d" % repetitions])
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"] if out.strip() else []
    if not runs:
        sys.exit("no benchmark matched " + name)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    median = statistics.median(r["real_time"] for r in runs) * scale
    return median, runs[0], peak


CHILD = r"""
import sys, time, resource, numpy as np
kind, path, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
X = np.fromfile(path, dtype=np.float32).reshape(-1, 3).astype(np.float64)
times = []
for _ in range(reps):
    if kind == "octree":
        import open3d as o3d
        pcd = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(X))
        t = time.perf_counter()
        octree = o3d.geometry.Octree(max_depth=10)
        octree.convert_from_point_cloud(pcd, size_expand=0.01)
        times.append(time.perf_counter() - t)
        del octree
    else:
        import fastcluster
        fn = fastcluster.linkage_vector if kind == "vector" else fastcluster.linkage
        t = time.perf_counter()
        Z = fn(X, "centroid")
        times.append(time.perf_counter() - t)
        del Z
times.sort()
print(times[len(times) // 2])
"""


def python_yardstick(kind, path, reps):
    out, peak = run_measured(["/usr/bin/python3", "-c", CHILD, kind, path, str(reps)])
    return float(out.strip()), peak


def baseline_peak():
    """Peak resident MiB of the benchmark program doing next to nothing."""
    _, _, peak = bench("BM_AllocateClusters/1999/real_time", 1)
    return peak


def build_default():
    """Configures build/ with the benchmarks on and builds bench_builders."""
    build = os.path.join(ROOT, "build")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DYARLO_BUILD_BENCHMARKS=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count()), "--target", "bench_builders"],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    if GIVEN is None:
        build_default()
    if not os.path.exists(BENCH):
        sys.exit("benchmark program not found: %s (configure with -DYARLO_BUILD_BENCHMARKS=ON)" % BENCH)
    tmp = tempfile.mkdtemp()
    floor_mib = baseline_peak()
    print("machine: %d cores; timings are medians within this run; process peaks in MiB "
          "(an idle benchmark process peaks at %.0f MiB)\n" % (os.cpu_count(), floor_mib))

    print("Brute force, cluster count 1, uniform points in a 1000-unit cube")
    print("%7s %10s %9s %8s | %12s %9s %7s | %10s %9s | %11s %7s" % (
        "N", "ours s", "peak MiB", "floor s", "lnk_vector s", "peak MiB", "ratio",
        "linkage s", "peak MiB", "plain scan", "ratio"))
    for n in BF_SIZES:
        path = os.path.join(tmp, "points_%d.f32" % n)
        run_measured([BENCH, "--dump-points", str(n), path])
        reps = 5 if n <= 2000 else 3 if n <= 20000 else 1
        ours, _, peak = bench("BM_BruteForce/%d/real_time" % n, reps)
        floor, _, _ = bench("BM_AllocateClusters/%d/real_time" % (2 * n - 1), 3)
        vec, vec_peak = python_yardstick("vector", path, reps)
        row = "%7d %10.4f %9.0f %8.4f | %12.4f %9.0f %6.2fx |" % (n, ours, peak, floor, vec, vec_peak, vec / ours)
        if n <= MATRIX_LIMIT:
            mat, mat_peak = python_yardstick("matrix", path, reps)
            row += " %10.4f %9.0f |" % (mat, mat_peak)
        else:
            row += " %10s %9s |" % ("-", "-")
        if n <= 2000:
            plain, _, _ = bench("BM_PlainScan/%d/iterations:1/real_time" % n, 1)
            row += " %11.3f %6.0fx" % (plain, plain / ours)
        print(row)
    print("(ratio: yardstick or plain scan time over ours; above 1 means ours is faster)\n")

    print("M-tree and Kd-tree, %d uniform points in a 1000-unit cube" % BIG)
    path = os.path.join(tmp, "points_big.f32")
    run_measured([BENCH, "--dump-points", str(BIG), path])
    nano, _, _ = bench("BM_NanoflannIndex/%d/real_time" % BIG, 3)
    mtree, mrun, _ = bench("BM_MTree/%d/real_time" % BIG, 1)
    kd, krun, _ = bench("BM_KdTree/%d/real_time" % BIG, 3)
    floor_m, _, _ = bench("BM_AllocateClusters/%d/real_time" % (2 * BIG - 1), 3)
    floor_k, _, _ = bench("BM_AllocateClusters/%d/real_time" % (BIG + 1), 3)
    line, _, _ = bench("BM_MTreeLine/20000/iterations:1/real_time", 1)
    print("%-34s %9s %10s" % ("", "seconds", "vs KD index"))
    print("%-34s %9.3f %9.2fx" % ("static KD-tree index (nanoflann)", nano, 1.0))
    print("%-34s %9.3f %9.2fx   floor (2N-1 clusters) %.3f s, %.1fx floor" % (
        "M-tree builder", mtree, mtree / nano, floor_m, mtree / floor_m))
    print("%-34s %9.3f %9.2fx   floor (N+1 clusters) %.3f s, %.1fx floor" % (
        "Kd-tree builder", kd, kd / nano, floor_k, kd / floor_k))
    try:
        octree, octree_peak = python_yardstick("octree", path, 1)
        print("%-34s %9.3f %9.2fx   (max_depth 10, process peak %.0f MiB)" % ("octree (open3d)", octree, octree / nano, octree_peak))
    except SystemExit as e:
        print("octree (open3d): not run (%s)" % str(e).splitlines()[0])
    print("%-34s %9.3f" % ("M-tree, 20,000 points along a line", line))
    print("\nM-tree bytes per vertex: heap %.0f, resident %.0f = objects %.0f + observer sets %.0f"
          " + list nodes %.0f + index lists %.0f" % (
              mrun["heap_bytes_per_vertex"], mrun.get("resident_bytes_per_vertex", float("nan")),
              mrun["B_objects"], mrun["B_observer_sets"], mrun["B_list_nodes"], mrun["B_index_lists"]))
    print("Kd-tree heap bytes per vertex: %.0f" % krun["heap_bytes_per_vertex"])


if __name__ == "__main__":
    main()
