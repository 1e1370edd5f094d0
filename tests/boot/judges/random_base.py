"""Where the randomisation put the kernel (--expect-candidate): a base it
may choose, clear of everything that must survive the move."""
from image_layout import LINK_ADDRESS
from judges.memory_map import EFI_LOADER_TAG
from report_lines import as_number

KERNEL_ALIGN = 0x200000
CANDIDATE_TOP = 0x40000000


def output_address(fields, alignment):
    """The output address of the 64-bit entry: the test loader's, or on the
    EFI roads worked out as the entry does it from where the part ran into
    image_self_copy (entry32_address as the kernel finds it): aligned up to
    load_alignment, at least 16 MiB."""
    output = as_number(fields.get("tl.image.output"))
    if output is not None:
        return output
    run = as_number(fields.get("block.entry32"))
    if run is None or not alignment:
        return None
    return max((run + alignment - 1) & ~(alignment - 1), LINK_ADDRESS)


def candidate_problems(fields, extent, copy_layout, alignment):
    """Is the reported base one of the places the randomisation may choose?
    2 MiB-aligned, not below the output address, [base, base + extent) below
    1 GiB inside one usable slot that begins below 1 GiB, clear of the running
    copy (output + copy distance up to output + load footprint), the initrd,
    the command line, every setup record, the block, the firmware memory map
    and the descriptor table; and the kernel moved by as much."""
    base = as_number(fields.get("placed.base"))
    output = output_address(fields, alignment)
    if base is None or output is None:
        return ["candidate: no placed base, or no output address from the loader or the block"]
    end = base + extent
    problems = place_problems(fields, base, end, output, extent)
    avoid, unknown = ranges_to_avoid(fields, output, copy_layout)
    problems += unknown
    for what, addr, size in avoid:
        if addr < end and addr + size > base:
            problems.append(f"[{base:#x}, {end:#x}) overlaps the {what} [{addr:#x}, {addr + size:#x})")
    delta = as_number(fields.get("reloc.64.delta"))
    if delta is None or delta != (base - LINK_ADDRESS) & 0xFFFFFFFFFFFFFFFF:
        problems.append(f"the 64-bit fields moved by {fields.get('reloc.64.delta')}, "
                        f"expected base - {LINK_ADDRESS:#x} = {base - LINK_ADDRESS:#x}")
    return problems


def place_problems(fields, base, end, output, extent):
    """[base, end): aligned, from the output address on, below 1 GiB, in one
    usable slot that begins below 1 GiB."""
    problems = []
    lowest = (output + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1)
    if base % KERNEL_ALIGN:
        problems.append(f"base {base:#x} is not 2 MiB-aligned")
    if base < lowest:
        problems.append(f"base {base:#x} lies below the output address {output:#x}")
    if end > CANDIDATE_TOP:
        problems.append(f"base {base:#x} + extent {extent:#x} passes 1 GiB")
    slots = []
    for i in range(min(as_number(fields.get("e820.count")) or 0, 128)):
        b, n, t = (as_number(fields.get(f"e820.{i}.{k}")) for k in ("base", "length", "type"))
        if t == 1 and b is not None and b < CANDIDATE_TOP:
            slots.append((b, b + n))
    if not any(b <= base and end <= e for b, e in slots):
        problems.append(f"[{base:#x}, {end:#x}) lies in no usable slot that begins below 1 GiB")
    return problems


def ranges_to_avoid(fields, output, copy_layout):
    """([(what, address, size)] the kernel must keep clear of, the problems
    of ranges the report leaves unknown)."""
    problems = []
    distance, footprint = copy_layout
    avoid = [("running copy", output + distance, footprint - distance)]
    initrd_addr, initrd_size = as_number(fields.get("initrd.addr")), as_number(fields.get("initrd.size"))
    if initrd_size:
        avoid.append(("initrd", initrd_addr, initrd_size))
    cmd_addr = as_number(fields.get("tl.cmdline.addr"))
    if cmd_addr:
        avoid.append(("command line", cmd_addr, as_number(fields.get("tl.cmdline.size")) + 1))
    elif as_number(fields.get("block.cmdline_addr")) and "block.cmdline" in fields:
        # The PE road's own line: where the block names it, its bytes and the zero.
        avoid.append(("command line", as_number(fields["block.cmdline_addr"]),
                      len(fields["block.cmdline"].encode("latin-1")) + 1))
    # What the kernel is handed or runs on: the block (its address in RSI),
    # on the EFI roads the firmware memory map the block names, and the
    # descriptor table the kernel was entered with (the randomisation's
    # choice leaves it loaded, or moves it into the running copy).
    block_addr = as_number(fields.get("tl.block.addr", fields.get("entry.rsi")))
    if block_addr:
        avoid.append(("boot parameter block", block_addr, 4096))
    if as_number(fields.get("firmware.tag")) == EFI_LOADER_TAG:
        avoid.append(("firmware memory map", as_number(fields.get("firmware.map")),
                      as_number(fields.get("firmware.map_bytes"))))
    gdt_base, gdt_limit = as_number(fields.get("gdt.base")), as_number(fields.get("gdt.limit"))
    if gdt_base is None or gdt_limit is None:
        problems.append("candidate: no descriptor table reported")
    else:
        avoid.append(("descriptor table", gdt_base, gdt_limit + 1))
    for k in range(int(fields.get("setup_record.count_lines", "0"))):
        addr, size = as_number(fields.get(f"setup_record.{k}.addr")), as_number(fields.get(f"setup_record.{k}.bytes"))
        if addr is None or size is None:
            problems.append(f"setup record {k} without an address or a length")
            continue
        avoid.append((f"setup record {k}", addr, 16 + size))
    return avoid, problems
