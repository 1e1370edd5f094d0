#!/usr/bin/env bash
# Builds (scripts/build.sh) and boots the default image in QEMU through
# QEMU's own -kernel loader and the image's real-mode setup, printing the
# guest's serial console; returns when the test kernel ends the VM (status 0
# when it passed). Extra arguments go to the runner, e.g. --cmdline "debug
# earlyprintk=serial,ttyS0,115200", --initrd FILE, or --road loader
# --loader-args "mode=32 run=0x100000" for the project's test loader.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVIK_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
exec python3 "$top/tests/boot/run_boot_test.py" --plain \
    --loader "$build/test_loader/loader.elf" --image "$build/image/orvik.img" \
    --name boot --log-dir "$build/tests/boot/logs" \
    --road kernel --memory 1G --loader-args "mode=64 run=0x100000" \
    --cmdline "earlyprintk=serial,ttyS0,115200" "$@"
