#!/usr/bin/env python3
"""First inputs of the PE road's fuzz targets (load_options_fuzz.cpp and
cmdline_files_fuzz.cpp describe the input forms).
usage: make_pe_road_seeds.py SEEDS_DIR"""
import sys

from make_setup_seeds import write_seeds


def options(text, control=0, extra=b""):
    return bytes([control]) + text.encode("utf-16-le", "surrogatepass") + extra


def cmdline(text, cap=0, fault=0, limit=0):
    return bytes([cap, fault, limit]) + (text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text)


def main(top):
    seeds = {
        "load_options/plain": options("quiet initrd=a efi=nochunk\0"),
        "load_options/odd_size": options("abcd", extra=b"\x65"),
        "load_options/second_line": options("quiet\ninitrd=a\0"),
        "load_options/forms": options("a\u00e9\u20ac\U0001F600\0"),
        "load_options/lone_surrogates": b"\0" + bytes.fromhex("00d8 4100 00dc 3dd8".replace(" ", "")),
        "load_options/absent": options("x", control=1),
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
