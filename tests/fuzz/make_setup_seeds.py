#!/usr/bin/env python3
"""First inputs of the setup's fuzz targets (memory_map_fuzz.cpp,
setup_words_fuzz.cpp and video_select_fuzz.cpp describe the input forms).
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


def words(magic, offset, segment, sp, ss_is_ds):
    return struct.pack("<HHHHB", magic, offset, segment, sp, ss_is_ds)


def e820_call(control, continuation, base, length, kind):
    out = bytes([control])
    if not control & 0x04:
        out += struct.pack("<I", continuation)
    if control & 0x08:
        out += struct.pack("<QQI", base, length, kind)
    return out


def mode_list(*entries):
    return bytes([len(entries)]) + b"".join(struct.pack("<HBB", i, c, r) for i, c, r in entries)


VGA_SEVEN = mode_list((0xF00, 80, 25), (0xF01, 80, 50), (0xF02, 80, 43), (0xF03, 80, 28),
                      (0xF05, 80, 30), (0xF06, 80, 34), (0xF07, 80, 60))


def video(lists, refusing, columns, room, request, keys):
    return b"".join(lists) + struct.pack("<BBHH", refusing, columns, room, request) + keys


def main(top):
    seeds = {
        "setup_words/loader_cmdline": header(0x81, 0x9000, 0x20000, 0x8000) + words(0, 0, 0x1000, 0xFFF0, 1)
        + b"quiet debug console=uart,io,0x3f8,115200",
        "setup_words/old_protocol_low": header(0x80, 0xFE00, 0, 0x8000) + words(0xA33F, 0x7FFF, 0x1000, 0xFFF0, 0)
        + b"debug",
        "setup_words/old_protocol_high": header(0x00, 0, 0, 0x8000) + words(0xA33F, 0x8000, 0x9000, 0x9200, 0)
        + b"nodebug",
        "memory_map/seabios": e820_call(0x08, 1, 0, 0x9FC00, 1) + e820_call(0x08, 2, 0x9FC00, 0x400, 2)
        + e820_call(0x0C, 0, 0x100000, 0xFEE0000, 1) + bytes([0]) + struct.pack("<HHHH", 0x3C00, 0xFEE, 0, 0)
        + bytes([0]) + struct.pack("<H", 0xFC00),
        "memory_map/carry_third": e820_call(0x08, 1, 0, 0x9FC00, 1) + e820_call(0x00, 2, 0, 0, 0)
        + e820_call(0x01, 0, 0, 0, 0) + bytes([1]) + bytes(8) + bytes([1, 0, 0]),
        "video_select/position": video([VGA_SEVEN, mode_list((0x203, 80, 25)), mode_list((0x154, 132, 43))],
                                       0, 80, 0x4000, 0xFFFF, b"\r3\r"),
        "video_select/scan_then_id": video([VGA_SEVEN, mode_list((0x300, 80, 0)), mode_list((0x154, 132, 43))],
                                           0, 80, 0x2000, 0x8F01, b"x\rscan\rSCAN\r\b154\r"),
        "video_select/refused": video([VGA_SEVEN, mode_list(), mode_list()], 1, 40, 0x0100, 0x3250,
                                      b"\rf0123\r \r"),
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
