#!/usr/bin/env python3
"""Checks a linked test kernel against what the boot image relies on:
link addresses, entry at the first byte, segment order and file offsets,
the note, the kept relocations of the three probe kinds, the ballast.

  check_elf.py KERNEL.elf BALLAST.bin BALLAST_INFO.h ENTRY_STATE.h
"""
import re
import struct
import sys

LINK_VIRT = 0xFFFFFFFF81000000
LINK_PHYS = 0x1000000
PT_LOAD, PT_NOTE = 1, 4
SHT_SYMTAB, SHT_RELA = 2, 4
SHN_ABS = 0xFFF1
R_64, R_PC32, R_32S = 1, 2, 11


def define(path, name):
    m = re.search(r"#define\s+%s\s+(0x[0-9a-fA-F]+|\d+)" % name, open(path).read())
    if not m:
        raise SystemExit("%s: no #define %s" % (path, name))
    return int(m.group(1), 0)


def main():
    elf_path, bin_path, info_path, state_path = sys.argv[1:5]
    data = open(elf_path, "rb").read()
    errors = []

    def need(cond, text):
        if not cond:
            errors.append(text)

    need(data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not an ELF64 little-endian file")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_entry, e_phoff, e_shoff = struct.unpack_from("<QQQ", data, 24)
    e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx = struct.unpack_from("<HHHHH", data, 54)
    need(e_type == 2 and e_machine == 62, "not an x86-64 executable")
    need(e_entry == LINK_VIRT, "entry 0x%x, not the first byte 0x%x" % (e_entry, LINK_VIRT))
    need(e_phentsize == 56, "program header size %d" % e_phentsize)

    phdrs = [struct.unpack_from("<IIQQQQQQ", data, e_phoff + 56 * i) for i in range(e_phnum)]
    loads = [p for p in phdrs if p[0] == PT_LOAD]
    need(len(loads) >= 4, "%d loadable segments, want text, rodata, data and bss" % len(loads))
    need(any(p[0] == PT_NOTE for p in phdrs), "no PT_NOTE")
    if loads:
        need(loads[0][4] == LINK_PHYS and loads[0][3] == e_entry, "first PT_LOAD does not start at the entry")
        need(loads[-1][6] > loads[-1][5], "last PT_LOAD has no memory beyond its file bytes")
    dests = []
    for _, _, off, vaddr, paddr, filesz, memsz, _ in loads:
        need(vaddr - paddr == LINK_VIRT - LINK_PHYS, "segment at 0x%x: virtual and physical disagree" % paddr)
        need(paddr >= LINK_PHYS and paddr - LINK_PHYS <= off,
             "segment at 0x%x would move up (offset 0x%x)" % (paddr, off))
        need(off + filesz <= len(data), "segment at 0x%x runs past the file" % paddr)
        for d0, d1 in dests:
            need(off >= d1 or off + filesz <= d0,
                 "segment at 0x%x: its bytes lie under an earlier segment's destination" % paddr)
        dests.append((paddr - LINK_PHYS, paddr - LINK_PHYS + filesz))

    shdrs = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + e_shentsize * i) for i in range(e_shnum)]
    shstr = shdrs[e_shstrndx]
    def name(off, table):
        end = data.index(b"\0", table[4] + off)
        return data[table[4] + off:end].decode()
    names = [name(s[0], shstr) for s in shdrs]
    for want in (".rela.text", ".rela.data"):
        need(want in names and shdrs[names.index(want)][5] > 0, "no kept relocations in %s" % want)

    symtab = next(s for s in shdrs if s[1] == SHT_SYMTAB)
    strtab = shdrs[symtab[6]]
    syms = []
    for i in range(symtab[5] // 24):
        st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", data, symtab[4] + 24 * i)
        syms.append((name(st_name, strtab), st_shndx, st_value))
    by_name = {s[0]: s for s in syms}

    anchor = by_name.get("tk_abs_anchor")
    need(anchor is not None and anchor[1] == SHN_ABS and anchor[2] == define(state_path, "TK_ABS_ANCHOR"),
         "tk_abs_anchor is not the absolute symbol entry_state.h names")

    # The three probe kinds, each against the symbol the entry expects.
    kinds = set()
    for s, n in zip(shdrs, names):
        if s[1] != SHT_RELA:
            continue
        for i in range(s[5] // 24):
            _, info, _ = struct.unpack_from("<QQq", data, s[4] + 24 * i)
            kinds.add((n, info & 0xFFFFFFFF, syms[info >> 32][0]))
    need((".rela.data", R_64, "_start") in kinds, "no 64-bit field holding _start")
    need((".rela.text", R_32S, "_start") in kinds, "no 32-bit sign-extended field holding _start")
    need((".rela.data", R_PC32, "tk_abs_anchor") in kinds, "no PC-relative field against tk_abs_anchor")

    ballast = open(bin_path, "rb").read()
    need(len(ballast) == define(info_path, "TK_BALLAST_BYTES"), "ballast length differs from its header")
    start, end = by_name.get("tk_ballast_start"), by_name.get("tk_ballast_end")
    if start and end:
        need(end[2] - start[2] == len(ballast), "ballast in the kernel has the wrong length")
        seg = next((p for p in loads if p[3] <= start[2] < p[3] + p[5]), None)
        need(seg is not None, "ballast lies in no segment's file bytes")
        if seg:
            off = seg[2] + start[2] - seg[3]
            need(data[off:off + len(ballast)] == ballast, "ballast in the kernel differs from ballast.bin")
    else:
        errors.append("no ballast symbols")

    if errors:
        for e in errors:
            print("%s: %s" % (elf_path, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
