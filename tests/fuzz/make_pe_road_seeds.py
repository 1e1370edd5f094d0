#!/usr/bin/env python3
"""First inputs of the PE road's fuzz targets (load_options_fuzz.cpp and
cmdline_files_fuzz.cpp describe the input forms).
usage: make_pe_road_seeds.py SEEDS_DIR"""
import struct
import sys

from make_setup_seeds import write_seeds


def options(text, control=0, extra=b""):
    return bytes([control]) + text.encode("utf-16-le", "surrogatepass") + extra


def cmdline(text, cap=0, fault=0, limit=0):
    return bytes([cap, fault, limit]) + (text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)


def memory(routine, stride, descriptors, size, shift, limit=0, preferred=0, image=0, refusals=(), flags=0):
    """fw_memory_fuzz.cpp's input: descriptors are (type, start, pages)."""
    out = struct.pack("<BBBBQBQQI", routine, stride - 40, flags, len(descriptors), size, shift, limit, preferred,
                      image)
    out += bytes([len(refusals)]) + bytes(refusals)
    return out + b"".join(struct.pack("<BQI", t, start, pages) for t, start, pages in descriptors)


def main(top):
    seeds = {
        "load_options/plain": options("quiet initrd=a efi=nochunk\0"),
        "load_options/odd_size": options("abcd", extra=b"\x65"),
        "load_options/second_line": options("quiet\ninitrd=a\0"),
        "load_options/forms": options("a\u00e9\u20ac\U0001F600\0"),
        "load_options/lone_surrogates": b"\0" + bytes.fromhex("00d8 4100 00dc 3dd8".replace(" ", "")),
        "load_options/absent": options("x", control=1),
        "fw_memory/high_below_limit": memory(0, 48, [(7, 0x100000, 0x100), (1, 0x7FF00000, 0x200),
                                                     (7, 0x7FF00000, 0x200)], 0x800, 12, limit=0x7FFFFFFF,
                                              refusals=(1, 0)),
        "fw_memory/low_from_zero": memory(1, 41, [(7, 0, 16), (7, 0x200000, 0x400)], 0x3000, 21, limit=~0 & (2**64 - 1),
                                          refusals=(1,)),
        "fw_memory/many_descriptors": memory(1, 103, [(7 if k % 3 else 200, 0x100000 * k, 0x80) for k in range(47)],
                                             0x10000, 16, limit=0x40000000),
        "fw_memory/free": memory(2, 40, [], 0x4001, 0, limit=0x12345000),
        "fw_memory/lowest_wb": memory(3, 56, [(7, 0x9000000, 1), (9, 0x1000, 1), (5, 0x2000, 2)], 0, 0),
        "fw_memory/move_fallback": memory(4, 48, [(7, 0x10, 0x200), (7, 0x400, 0x800), (193, 0x900, 0x10)],
                                          0x30000, 21, preferred=0x40000, image=0x4000, refusals=(1,)),
        "fw_memory/move_preferred": memory(4, 44, [(7, 0x10, 0x200)], 0x20000, 12, preferred=0x12345,
                                           image=0x3000),
        "fw_memory/move_far": memory(4, 48, [(7, 0x800, 0x10)], 0x8000, 12, preferred=2**63, image=0x8000),
        # build_boot_block: flags, the first AllocatePages refused, words (build_boot_block_fuzz.cpp)
        "build_boot_block/files": bytes([0x00, 0xff, 4, 0, 1, 2, 5, 7]),
        "build_boot_block/missing_then_higher": bytes([0x00, 0xff, 0, 3]),
        "build_boot_block/missing_no_flag": bytes([0x04, 0xff, 3, 0]),
        "build_boot_block/ceiling_below": bytes([0x08, 0xff, 1, 0x10 | 0]),
        "build_boot_block/files_refused": bytes([0x00, 2, 7, 0]),
        "build_boot_block/cmdline_refused": bytes([0x00, 1, 6]),
        "build_boot_block/block_refused": bytes([0x00, 0, 6]),
        "build_boot_block/no_image": bytes([0x02, 0xff, 6]),
        "build_boot_block/broken_table": bytes([0x01, 0xff, 0]),
        "build_boot_block/odd_unterminated": bytes([0x60, 0xff, 4, 9, 10]),
        "cmdline_files/two": cmdline("quiet initrd=/boot/x.img initrd=\\\\a efi=debug,nochunk"),
        "cmdline_files/chunks": cmdline("initrd=b initrd=e initrd=a", cap=3),
        "cmdline_files/names": cmdline("xinitrd=\u00e9 initrd=\U0001F600 initrd=" + "n" * 300),
        "cmdline_files/missing": cmdline("initrd=a initrd=zz\ninitrd=b"),
        "cmdline_files/short_file": cmdline("initrd=a initrd=b", fault=0x15),
        "cmdline_files/tight_limit": cmdline("initrd=b initrd=boot/x.img", limit=2),
        "cmdline_files/refused_pool": cmdline("initrd=a initrd=b", fault=0x27),
    }
    write_seeds(top, seeds)


if __name__ == "__main__":
    main(sys.argv[1])
