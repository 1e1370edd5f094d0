#!/usr/bin/env bash
# Builds (scripts/build.sh) and boots the default image through the test
# loader in QEMU, printing the guest's serial console; returns when the test
# kernel ends the VM (status 0 when it passed). Extra arguments go to the
# runner, e.g. --cmdline "earlyprintk=serial,ttyS0,115200" or
# --loader-args "mode=32 run=0x100000".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
exec python3 "$top/tests/boot/run_boot_test.py" --plain \
    --loader "$build/test_loader/loader.elf" --image "$build/image/orvik.img" \
    --name boot --log-dir "$build/tests/boot/logs" \
    --loader-args "mode=64 run=0x100000" --cmdline "earlyprintk=serial,ttyS0,115200" "$@"
