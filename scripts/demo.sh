#!/usr/bin/env bash
# Builds the project and runs its main job on a built-in input.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
./build/examples/yarlo_hierarchy_example
