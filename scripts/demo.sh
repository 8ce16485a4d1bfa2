#!/usr/bin/env bash
# Builds the project and runs its main job: yarlo-cluster demo generates a
# terrain scene, builds its cluster tree, saves demo.cluster and renders
# demo.png (both in the current directory, or in the one given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$PWD}"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target yarlo-cluster >/dev/null
tool="$root/build/tools/yarlo-cluster"
# Rendering needs an X server; give it a private one when there is none.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "$tool" demo -d "$out"
else
    "$tool" demo -d "$out"
fi
