#!/usr/bin/env bash
# The benchmark: builds what it needs, then measures the image's path from the
# loader's jump to the kernel against zlib, in time on the host and in
# instructions in a QEMU guest (-icount), for a sweep of kernel sizes, and
# prints one table with the memory figures and the guest's phases.
#   scripts/bench.sh [--smoke] [--build-dir DIR] [--host-runs N] [--guest-runs N] [--no-guest]
# --smoke: the small test kernel only, few runs (what CI runs); it fails when
# two boots of one image count instructions more than 0.1 % apart.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$top/build}
smoke=0
args=()
while (($#)); do
    case $1 in
        --build-dir) build=$2; shift 2 ;;
        --smoke) smoke=1; args+=("$1"); shift ;;
        *) args+=("$1"); shift ;;
    esac
done
if [[ ! -f $build/CMakeCache.txt ]]; then
    "$top/scripts/setup.sh"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=(orvik-bench-host bench_module test_loader orvik-mkimage orvik_image_parts test_kernel_small)
((smoke)) || targets+=(test_kernel_full test_kernel_sweep_2 test_kernel_sweep_8 test_kernel_sweep_32)
cmake --build "$build" -j"${ORVIK_JOBS:-6}" --target "${targets[@]}" >/dev/null
exec python3 "$top/bench/bench.py" --build-dir "$build" "${args[@]}"
