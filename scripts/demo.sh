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
# With no X display the picture is drawn through EGL: no X server needed.
"$root/build/tools/yarlo-cluster" demo -d "$out"
