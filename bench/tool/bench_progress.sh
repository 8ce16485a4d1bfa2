#!/usr/bin/env bash
# How long yarlo-cluster leaves a user without news: runs build and info on a
# binary PLY of N random terrain points (default 4,000,000; 10,000,000 needs
# about 7 GB), stamps every line of output and progress as it arrives, and
# prints a table: the whole command's time, its peak memory, and the longest
# stretch without a new line (between the start, the lines and the exit).
# Plain progress lines come at most every tenth of a phase and only after its
# first second, so a gap of a few seconds is a phase's first second plus one
# tenth of it.
#   bash bench/tool/bench_progress.sh [POINTS] [WORK_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
points="${1:-4000000}"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target yarlo-cluster >/dev/null
tool="$root/build/tools/yarlo-cluster"

cloud="$work/terrain_$points.ply"
if [ ! -f "$cloud" ]; then
    /usr/bin/python3 - "$points" "$cloud" <<'PY'
import array, math, random, sys
n, out = int(sys.argv[1]), sys.argv[2]
random.seed(5)
with open(out, "wb") as f:
    f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\n"
             "property float y\nproperty float z\nend_header\n" % n).encode())
    done = 0
    while done < n:
        a = array.array("f")
        for _ in range(min(1000000, n - done)):
            x, y = random.random() * 1000.0, random.random() * 1000.0
            a.extend((x, y, 20.0 * math.sin(x * 0.01) * math.cos(y * 0.013) + random.random()))
        f.write(a.tobytes())
        done += len(a) // 3
PY
fi

# Runs the command, writing "seconds-since-start line" for every line it
# prints, stamped as it arrives (one process for all lines, so a busy machine
# does not delay the stamps).
stamped() {
    { /usr/bin/time -f "peak %M" "$@" 2>&1; } 2>&1 | /usr/bin/python3 -u -c '
import sys, time
start = time.time()
for line in sys.stdin:
    sys.stdout.write("%.2f %s" % (time.time() - start, line))'
}

printf '%-7s %10s %10s %12s  %s\n' "command" "points" "whole" "peak RSS" "longest silence (and the line that ended it)"
for command in build info; do
    if [ "$command" = build ]; then
        stamped "$tool" build "$cloud" -o "$work/terrain.cluster" > "$work/$command.log"
    else
        stamped "$tool" info "$work/terrain.cluster" > "$work/$command.log"
    fi
    awk -v cmd="$command" -v n="$points" '
        { gap = $1 - last; if (gap > worst) { worst = gap; what = substr($0, index($0, " ") + 1) } last = $1 }
        /peak [0-9]+$/ { peak = $NF; if (what == $0 || what ~ /^peak /) what = "(the exit)" }
        END { printf "%-7s %10d %8.1f s %9.0f MB  %.1f s before \"%s\"\n", cmd, n, last, peak / 1024, worst, substr(what, 1, 60) }
    ' "$work/$command.log"
done
echo "(logs with every stamped line: $work/build.log, $work/info.log)"
rm -f "$work/terrain.cluster"
