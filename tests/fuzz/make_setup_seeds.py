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


def fmt_call(fmt, texts=(b"80x25", b"VESA", b"abcdef"), args=()):
    out = bytes([0]) + fmt + b"\0" + b"".join(t + b"\0" for t in texts)
    return out + b"".join(struct.pack("<i" if a < 0 else "<I", a) for a in args)


def fmt_integer_call(num, base, width, precision, flags):
    return bytes([1]) + struct.pack("<Ibiib", num, base, width, precision, flags)


def main(top):
    seeds = {
        "setup_words/loader_cmdline": header(0x81, 0x9000, 0x20000, 0x8000) + words(0, 0, 0x1000, 0xFFF0, 1)
        + b"quiet debug console=uart,io,0x3f8,115200",
        "setup_words/old_protocol_low": header(0x80, 0xFE00, 0, 0x8000) + words(0xA33F, 0x7FFF, 0x1000, 0xFFF0, 0)
        + b"debug",
        "setup_words/old_protocol_high": header(0x00, 0, 0, 0x8000) + words(0xA33F, 0x8000, 0x9000, 0x9200, 0)
        + b"nodebug",
        "setup_words/patterned_header": patterned_header() + words(0, 0, 0x1000, 0x8000, 0) + b"debug",
        "fmt/menu_line": fmt_call(b"%c %03X %4dx%-7s %-6s\n", args=(ord("a"), 0x1F, 80, 0, 1)),
        "fmt/table": fmt_call(b"%03X|%4d|%#x|%#5x|%#05x|%#o|%+ d|%u|%05d|%-05d|%5.3d|%05.3d|%.0d|%hd|%hu|%lx",
                              args=(0x1F, 80, 255, 255, 255, 0, 5, -1, -42, 42, 7, 7, 0, 0xFFFF, -1, 0xABCD1234)),
        "fmt/others": fmt_call(b"%p|%10p|%*d|%.*s|%5.1s|%3c|%-3c|%%|%q|%5q|ab%ncd|i%d86|100%",
                               args=(0x1234, 0x1234, -4, 7, 2, 2, 0, ord("A"), ord("A"), 0, 6)),
        "fmt/wide": fmt_call(b"%2147483648d|%*d|%.*x|%#.4294967295o", args=(7, -2**31, 7, 2**31 - 1, 9, 8)),
        "fmt/integer": fmt_integer_call(0xFFFFFFFF, 2, -2**31, 2**31 - 1, 0x55),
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
