#!/usr/bin/env python3
"""The image as binutils and a signer see it.

objdump -p and -h must read the file as a PE32+ EFI application whose four
sections lie where the loader header puts the parts: ".setup" after the
boot sector up to ".reloc", the 32 bytes of ".reloc" before the
protected-mode part, ".text" exactly the protected-mode part in the file,
".bss" from the end of the file to SizeOfImage (the header's
load_footprint), the entry point at the part's offset 0x210.

For a signer the header must leave nothing to mend: CheckSum 0 (not
computed) or the PE checksum of the file; the certificate table entry
present and empty; SizeOfHeaders a multiple of FileAlignment that covers the
section table; the sections' file bytes contiguous from SizeOfHeaders to the
end of the file, which is a multiple of 8, so that the signature's hash
covers every byte and the certificate table can follow at once. With
--sign (sbsign and the snake-oil key, see pe_road.py) the signed file must
differ from the image only in CheckSum (then the file's PE checksum) and the
certificate table entry (the appended table), and sbverify must accept it.

Exit status 0 when everything holds; the problems are printed otherwise.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe_road  # noqa: E402

CHECKSUM_AT = 0x9a + 0x40      # CheckSum in the optional header at 0x9a
CERT_ENTRY_AT = 0x9a + 0x70 + 4 * 8  # data directory 4


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def pe_checksum(data):
    """The PE checksum: 16-bit words summed with end-around carry, the
    CheckSum field counted as zero, plus the file length."""
    d = bytearray(data)
    d[CHECKSUM_AT:CHECKSUM_AT + 4] = b"\0\0\0\0"
    if len(d) % 2:
        d.append(0)
    s = 0
    for (w,) in struct.iter_unpack("<H", bytes(d)):
        s += w
        s = (s & 0xFFFF) + (s >> 16)
    return ((s & 0xFFFF) + (s >> 16) + len(data)) & 0xFFFFFFFF


def objdump_problems(path, img):
    problems = []
    p = subprocess.run(["objdump", "-p", path], capture_output=True, text=True)
    h = subprocess.run(["objdump", "-h", path], capture_output=True, text=True)
    if p.returncode or h.returncode:
        return [f"objdump fails: {p.stderr.strip()} {h.stderr.strip()}"]
    for want in (r"file format pei-x86-64", r"Magic\s+020b\s+\(PE32\+\)", r"Subsystem\s+0000000a\s+\(EFI application\)"):
        if not re.search(want, p.stdout):
            problems.append(f"objdump -p lacks /{want}/")
    setup_sectors = img[0x1f1]
    part = (setup_sectors + 1) * 512
    part_bytes = u32(img, 0x1f4) * 16
    footprint = u32(img, 0x260)
    entry = re.search(r"AddressOfEntryPoint\s+([0-9a-f]+)", p.stdout)
    if not entry or int(entry.group(1), 16) != part + 0x210:
        problems.append(f"entry point {entry and entry.group(1)}, expected {part + 0x210:#x}")
    size = re.search(r"SizeOfImage\s+([0-9a-f]+)", p.stdout)
    if not size or int(size.group(1), 16) != footprint:
        problems.append(f"SizeOfImage {size and size.group(1)}, expected load_footprint {footprint:#x}")
    rows = re.findall(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", h.stdout, re.M)
    have = [(n, int(s, 16), int(v, 16), int(o, 16)) for n, s, v, o in rows]
    end = part + part_bytes
    want = [(".setup", part - 0x200 - 0x20, 0x200, 0x200), (".reloc", 0x20, part - 0x20, part - 0x20),
            (".text", part_bytes, part, part), (".bss", footprint - end, end, 0)]
    if have != want:
        problems.append(f"sections {[(n, hex(s), hex(v), hex(o)) for n, s, v, o in have]}, "
                        f"expected {[(n, hex(s), hex(v), hex(o)) for n, s, v, o in want]}")
    if end != len(img):
        problems.append(f"the protected-mode part ends at {end:#x}, the file at {len(img):#x}")
    return problems


def signable_problems(img):
    problems = []
    coff = u32(img, 0x3c)
    opt = coff + 24
    sections = u16(img, coff + 6)
    table = opt + u16(img, coff + 20)
    file_alignment = u32(img, opt + 36)
    headers = u32(img, opt + 60)
    checksum = u32(img, CHECKSUM_AT)
    if opt + 0x40 != CHECKSUM_AT:
        return ["the optional header is not where this check reads it"]
    if checksum not in (0, pe_checksum(img)):
        problems.append(f"CheckSum {checksum:#x} is neither 0 nor the file's {pe_checksum(img):#x}")
    if u32(img, opt + 108) < 5:
        problems.append("no certificate table entry among the data directories")
    elif img[CERT_ENTRY_AT:CERT_ENTRY_AT + 8] != bytes(8):
        problems.append("the certificate table entry is not empty")
    if headers % file_alignment or headers < table + sections * 40:
        problems.append(f"SizeOfHeaders {headers:#x} with FileAlignment {file_alignment:#x}")
    raw = sorted((u32(img, table + 40 * i + 20), u32(img, table + 40 * i + 16)) for i in range(sections))
    at = headers
    for start, n in raw:
        if n == 0:
            continue
        if start != at:
            problems.append(f"section bytes at {start:#x}, expected them to follow on at {at:#x}")
        at = start + n
    if at != len(img):
        problems.append(f"the sections end at {at:#x}, the file at {len(img):#x}")
    if len(img) % 8:
        problems.append(f"file length {len(img):#x} is not a multiple of 8")
    return problems


def signed_problems(path, img):
    with tempfile.TemporaryDirectory() as work:
        signed_path = pe_road.sign(work, path)
        ok, text = pe_road.verify(signed_path)
        with open(signed_path, "rb") as f:
            signed = f.read()
    problems = [] if ok else [f"sbverify: {text}"]
    same = bytearray(signed[:len(img)])
    same[CHECKSUM_AT:CHECKSUM_AT + 4] = img[CHECKSUM_AT:CHECKSUM_AT + 4]
    same[CERT_ENTRY_AT:CERT_ENTRY_AT + 8] = img[CERT_ENTRY_AT:CERT_ENTRY_AT + 8]
    if bytes(same) != img:
        first = next(i for i in range(len(img)) if same[i] != img[i])
        problems.append(f"signing changed byte {first:#x}, beyond CheckSum and the certificate entry")
    entry = (u32(signed, CERT_ENTRY_AT), u32(signed, CERT_ENTRY_AT + 4))
    if entry != (len(img), len(signed) - len(img)):
        problems.append(f"certificate entry {entry}, expected the table appended at {len(img):#x}")
    if u32(signed, CHECKSUM_AT) != pe_checksum(signed):
        problems.append("the signed file's CheckSum is not its PE checksum")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--sign", action="store_true")
    args = ap.parse_args()
    with open(args.image, "rb") as f:
        img = f.read()
    problems = objdump_problems(args.image, img) + signable_problems(img)
    if args.sign:
        problems += signed_problems(args.image, img)
    for p in problems:
        print("FAIL: " + p)
    print("PASS" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
