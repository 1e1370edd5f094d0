"""What the runner reads of the files it boots: the image's loader header
and layout (load footprint, copy distance, load alignment, the payload's
unpacked size) and the kernel's ELF run extent."""
import re

LINK_ADDRESS = 0x1000000


def elf_run_extent(path):
    """Memory the kernel needs from its start: the end of its highest loadable
    segment from the link address, page-rounded."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        raise ValueError(f"{path}: not an ELF64 file")
    phoff = int.from_bytes(elf[0x20:0x28], "little")
    phentsize = int.from_bytes(elf[0x36:0x38], "little")
    phnum = int.from_bytes(elf[0x38:0x3a], "little")
    end = 0
    for i in range(phnum):
        ph = elf[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        if int.from_bytes(ph[0:4], "little") != 1:  # PT_LOAD
            continue
        paddr = int.from_bytes(ph[0x18:0x20], "little")
        size = max(int.from_bytes(ph[0x20:0x28], "little"), int.from_bytes(ph[0x28:0x30], "little"))
        end = max(end, paddr - LINK_ADDRESS + size)
    return (end + 0xFFF) & ~0xFFF


def image_unpacked_size(path):
    """The payload's gzip size field, read through the image's header."""
    with open(path, "rb") as f:
        img = f.read()
    part = ((img[0x1f1] or 4) + 1) * 512
    offset = int.from_bytes(img[0x248:0x24c], "little")
    length = int.from_bytes(img[0x24c:0x250], "little")
    end = part + offset + length
    return int.from_bytes(img[end - 4:end], "little")


def expand_footprint_end(text, image):
    """"{end16m}" in loader options, optionally "{end16m-0x1000}" or
    "{end16m+N}": the end of the image's load footprint from the output
    address 16 MiB (read from its header), so that cases at the edge of the
    footprint follow the image's size."""
    if "{end16m" not in text:
        return text
    with open(image, "rb") as f:
        header = f.read(0x268)
    end = 0x1000000 + int.from_bytes(header[0x260:0x264], "little")

    def value(m):
        return hex(end + (int(m.group(2), 0) * (-1 if m.group(1) == "-" else 1) if m.group(1) else 0))
    return re.sub(r"\{end16m(?:([+-])(0x[0-9a-fA-F]+|\d+))?\}", value, text)


def image_copy_layout(path):
    """(copy distance, load footprint) of the image: the footprint from the
    loader header, the distance as the image's own code reads it. The link
    keeps the payload-dependent words together (copy distance, payload
    length, unpacked size, run extent), so the distance is the word before
    the one pair of payload length and unpacked size in the part."""
    with open(path, "rb") as f:
        img = f.read()
    part = ((img[0x1f1] or 4) + 1) * 512
    footprint = int.from_bytes(img[0x260:0x264], "little")
    payload_bytes = int.from_bytes(img[0x24c:0x250], "little")
    pair = payload_bytes.to_bytes(8, "little") + image_unpacked_size(path).to_bytes(8, "little")
    found = []
    at = img.find(pair, part)
    while at >= 0:
        if (at - part) % 8 == 0 and at - part >= 8:
            found.append(int.from_bytes(img[at - 8:at], "little"))
        at = img.find(pair, at + 1)
    distances = [d for d in found if d % 4096 == 0 and 0 < d < footprint]
    if len(distances) != 1:
        raise ValueError(f"{path}: no single copy distance beside the payload's sizes ({found})")
    return distances[0], footprint


def image_load_alignment(path):
    """The loader header's load_alignment (file offset 0x230)."""
    with open(path, "rb") as f:
        img = f.read(0x234)
    return int.from_bytes(img[0x230:0x234], "little")
