#!/usr/bin/env bash
# Installs the Debian packages this project needs. Does nothing when they are
# all present. Pass --bench to add the benchmark-only comparison packages.
set -euo pipefail

packages=(
    g++ cmake make pkg-config git
    libopenscenegraph-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    libgl1-mesa-dri libegl-dev libegl-mesa0 xvfb xauth
    libcli11-dev libfast-float-dev libnanoflann-dev
)
if [ "${1:-}" = "--bench" ]; then
    packages+=(python3-fastcluster python3-numpy python3-open3d time bc openscenegraph)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
