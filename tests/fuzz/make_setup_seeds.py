#!/usr/bin/env python3
"""First inputs of the setup's fuzz targets (memory_map_fuzz.cpp and
setup_words_fuzz.cpp describe the input forms).
usage: make_setup_seeds.py SEEDS_DIR"""
import os
import struct
import sys


def header(flags, heap_end, cmdline, realmode_area):
    h = bytearray(119)
    h[0x211 - 0x1f1] = flags
    struct.pack_into("<H", h, 0x212 - 0x1f1, realmode_area)
    struct.pack_into("<I", h, 0x214 - 0x1f1, 0x100000)
    struct.pack_into("<H", h, 0x224 - 0x1f1, heap_end)
    struct.pack_into("<I", h, 0x228 - 0x1f1, cmdline)
    return bytes(h)


def words(magic, offset, segment, sp, ss_is_ds, depth=0x60):
    return struct.pack("<HHHHBH", magic, offset, segment, sp, ss_is_ds, depth)


def patterned_header():
    """Every byte of the header non-zero, the fields the setup reads sane."""
    h = bytearray((0x11 + 7 * i) & 0xff or 1 for i in range(119))
    h[0x211 - 0x1f1] = 0x81
    struct.pack_into("<I", h, 0x208 - 0x1f1, 0)  # no loader hook
    struct.pack_into("<I", h, 0x228 - 0x1f1, 0x30000)
    return bytes(h)


def e820_call(control, continuation, base, length, kind):
    out = bytes([control])
    if not control & 0x04:
        out += struct.pack("<I", continuation)
    if control & 0x08:
        out += struct.pack("<QQI", base, length, kind)
    return out


def main(top):
    seeds = {
        "setup_words/loader_cmdline": header(0x81, 0x9000, 0x20000, 0x8000) + words(0, 0, 0x1000, 0xFFF0, 1)
        + b"quiet debug console=uart,io,0x3f8,115200",
        "setup_words/old_protocol_low": header(0x80, 0xFE00, 0, 0x8000) + words(0xA33F, 0x7FFF, 0x1000, 0xFFF0, 0)
        + b"debug",
        "setup_words/old_protocol_high": header(0x00, 0, 0, 0x8000) + words(0xA33F, 0x8000, 0x9000, 0x9200, 0)
        + b"nodebug",
        "setup_words/patterned_header": patterned_header() + words(0, 0, 0x1000, 0x8000, 0) + b"debug",
        "memory_map/seabios": e820_call(0x08, 1, 0, 0x9FC00, 1) + e820_call(0x08, 2, 0x9FC00, 0x400, 2)
        + e820_call(0x0C, 0, 0x100000, 0xFEE0000, 1) + bytes([0]) + struct.pack("<HHHH", 0x3C00, 0xFEE, 0, 0)
        + bytes([0]) + struct.pack("<H", 0xFC00),
        "memory_map/carry_third": e820_call(0x08, 1, 0, 0x9FC00, 1) + e820_call(0x00, 2, 0, 0, 0)
        + e820_call(0x01, 0, 0, 0, 0) + bytes([1]) + bytes(8) + bytes([1, 0, 0]),
    }
    write_seeds(top, seeds)


def write_seeds(top, seeds):
    """Writes each input of seeds (TARGET/NAME: bytes) under top."""
    for name, data in seeds.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
