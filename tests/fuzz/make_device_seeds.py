#!/usr/bin/env python3
"""First inputs of the screen_and_roms target (screen_and_roms_fuzz.cpp
describes the input form).
usage: make_device_seeds.py SEEDS_DIR"""
import struct
import sys

from make_setup_seeds import write_seeds


def device(protocols, modes=0, width=1024, height=768, masks=(0xff, 0xff, 0xff, 0), pci=0):
    return bytes([protocols, modes]) + struct.pack("<HBH", width & 0xffff, (width >> 16) | (height >> 16) << 1,
                                                   height & 0xffff) + bytes(masks) + bytes([pci])


def seed(faults, records, devices, pool=b""):
    return bytes([len(devices) | faults, records]) + b"".join(devices) + pool


def main(top):
    gop, console, uga, pci = 1, 2, 4, 8
    bgr, bitmask, blt = 1 << 2, 2 << 2, 3 << 2
    rom = lambda n: n << 5
    seeds = {
        "screen_and_roms/two_gop_console_second": seed(0, 0, [device(gop, bgr), device(gop | console, bgr, 1280, 800)]),
        "screen_and_roms/gop_bitmask": seed(0, 0, [device(gop | console, bitmask, 800, 600, (0xf8, 0x07, 0x1f, 0))]),
        "screen_and_roms/query_fails_then_uga": seed(0, 0, [device(gop, 1 | blt), device(uga), device(uga | pci, 0, 640, 480)]),
        "screen_and_roms/taken_then_failing_last": seed(0, 0, [device(gop, bgr), device(gop | console, 1), device(uga | pci)]),
        "screen_and_roms/large_resolution": seed(0, 0, [device(gop | console, 0, 70000, 65536)]),
        "screen_and_roms/three_pci_one_rom": seed(0, 2, [device(pci), device(pci, pci=rom(3)), device(pci, pci=rom(1))]),
        "screen_and_roms/vendor_fails_then_good": seed(0, 1, [device(pci, pci=rom(2) | 4), device(pci, pci=rom(5))]),
        "screen_and_roms/unfit_rom": seed(0, 0, [device(pci, pci=rom(7)), device(pci | uga, pci=rom(4))]),
        "screen_and_roms/looping_list": seed(0, 2 | 4, [device(pci, pci=rom(2))]),
        "screen_and_roms/refusals": seed(0x20, 0, [device(gop | pci, pci=rom(3)), device(uga | pci, pci=rom(6))],
                                         bytes([1, 0, 1, 0])),
    }
    write_seeds(top, seeds)


if __name__ == "__main__":
    main(sys.argv[1])
