#!/usr/bin/env bash
# Builds everything and runs every test: host tests and boot tests in QEMU.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
