#!/usr/bin/env python3
"""Peak disk of `yarlo-cluster tile`: the blocks of everything the run holds,
sampled every few milliseconds while it runs: the files under its output
directory and the files it has open that have no name there (its temporary
chunk file). The inputs are left out. Runs each tool given in turn, ROUNDS
times interleaved, and prints one table of medians.

  python3 bench/tile/peak_disk.py INPUT.ply POINTS OUT_DIR TOOL [OTHER_TOOL] [-- TILE_OPTIONS...]

ROUNDS=N (default 3). OUT_DIR is removed between runs and at the end.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time


def held_bytes(pid, out_dir, skip):
    """Blocks of the output tree and of the process's other open files, each inode once."""
    seen = {}

    def add(st):
        key = (st.st_dev, st.st_ino)
        if key not in skip:
            seen[key] = st.st_blocks * 512

    stack = [out_dir]
    while stack:
        d = stack.pop()
        try:
            with os.scandir(d) as entries:
                for e in entries:
                    try:
                        if e.is_dir(follow_symlinks=False):
                            stack.append(e.path)
                        elif e.is_file(follow_symlinks=False):
                            add(e.stat(follow_symlinks=False))
                    except FileNotFoundError:
                        pass
        except (FileNotFoundError, NotADirectoryError):
            pass
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                st = os.stat("/proc/%d/fd/%s" % (pid, fd))
            except (FileNotFoundError, PermissionError):
                continue
            if (st.st_mode & 0o170000) == 0o100000:
                add(st)
    except FileNotFoundError:
        pass
    return sum(seen.values())


def run(tool, input_file, out_dir, options):
    shutil.rmtree(out_dir, ignore_errors=True)
    skip = set()
    st = os.stat(input_file)
    skip.add((st.st_dev, st.st_ino))
    start = time.monotonic()
    proc = subprocess.Popen([tool, "tile", input_file, "-o", out_dir, "-q"] + options)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, held_bytes(proc.pid, out_dir, skip))
        time.sleep(0.01)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit("%s failed with status %d" % (tool, proc.returncode))
    final = held_bytes(os.getpid(), out_dir, skip)
    return seconds, peak, final


def main():
    args = sys.argv[1:]
    options = []
    if "--" in args:
        options = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    if len(args) < 4:
        sys.exit(__doc__)
    input_file, points, out_dir = args[0], int(args[1]), args[2]
    tools = args[3:]
    rounds = int(os.environ.get("ROUNDS", "3"))
    results = {t: [] for t in tools}
    for _ in range(rounds):
        for t in tools:
            results[t].append(run(t, input_file, out_dir, options))
    shutil.rmtree(out_dir, ignore_errors=True)
    print("%-40s %10s %14s %12s %14s %12s" % ("tool", "seconds", "peak disk", "peak B/pt", "pyramid", "pyramid B/pt"))
    for t in tools:
        s = statistics.median(r[0] for r in results[t])
        p = statistics.median(r[1] for r in results[t])
        f = statistics.median(r[2] for r in results[t])
        print("%-40s %10.2f %12.0f MB %12.1f %12.0f MB %12.1f" % (t[-40:], s, p / 1e6, p / points, f / 1e6, f / points))


if __name__ == "__main__":
    main()
