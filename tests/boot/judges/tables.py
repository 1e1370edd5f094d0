"""The descriptor tables and page tables of the 32-bit road: the entry's
own at the 64-bit entry (--expect-break-tables), and CR3 at the kernel's."""
from report_lines import as_number


# Bits the processor sets by itself in page entries it walks: accessed, dirty.
PAGE_ENTRY_USED_BITS = 0x60
PAGE_TABLE_PAGES = 6


def identity_table_problems(regs, fields, read_memory):
    """The 32-bit entry's own descriptor table and identity map, as found at
    the 64-bit entry: values against the layout the loader reports."""
    output = as_number(fields.get("tl.image.output"))
    footprint = as_number(fields.get("tl.image.footprint"))
    run = as_number(fields.get("tl.image.run"))
    part_bytes = as_number(fields.get("tl.image.part_bytes"))
    if None in (output, footprint, run, part_bytes):
        return ["tables: the loader's image line is missing"]
    for name in ("cr3", "gdt_base", "gdt_limit", "tr", "ldt", "cr0", "cr4", "efer"):
        if name not in regs:
            return [f"tables: register {name} not available at the breakpoint"]
    return (page_table_problems(regs["cr3"], run, part_bytes, read_memory) +
            head_gdt_problems(regs["gdt_base"], regs["gdt_limit"], run, part_bytes, read_memory) +
            mode_register_problems(regs))


def page_table_problems(cr3, run, part_bytes, read_memory):
    """The six pages lie in the loaded part's heap, its first whole pages
    past the part's bytes (the zero area starts within 64 bytes of their
    end): the protected-mode part builds them in the copy once it has
    checked the memory there (judged at the kernel's entry,
    kernel_table_problems)."""
    problems = []
    heap_page = (run + part_bytes + 4095) & ~4095
    if cr3 != heap_page:
        problems.append(f"CR3 {cr3:#x}, expected the loaded part's first whole heap page {heap_page:#x}")
    pages = read_memory(cr3, PAGE_TABLE_PAGES * 4096)
    entries = [int.from_bytes(pages[i:i + 8], "little") & ~PAGE_ENTRY_USED_BITS
               for i in range(0, len(pages), 8)]
    want = [0] * len(entries)
    want[0] = cr3 + 0x1000 + 0x7
    for k in range(4):
        want[512 + k] = cr3 + 0x2000 + k * 0x1000 + 0x7
    for k in range(2048):
        want[1024 + k] = k * 0x200000 + 0x183
    bad = [i for i in range(len(entries)) if entries[i] != want[i]]
    if bad:
        i = bad[0]
        problems.append(f"{len(bad)} page entries wrong; first: page {i // 512} entry {i % 512} "
                        f"is {entries[i]:#x}, expected {want[i]:#x}")
    return problems


def head_gdt_problems(base, limit, run, part_bytes, read_memory):
    """head_gdt: in the loaded part, its slot 0 its own pseudo-descriptor."""
    if not (run <= base and base + 0x30 <= run + part_bytes) or limit != 0x30:
        return [f"GDT base {base:#x} limit {limit:#x}, expected the part's head_gdt, limit 0x30"]
    problems = []
    gdt = read_memory(base, 0x30)
    slots = [int.from_bytes(gdt[i:i + 8], "little") for i in range(0, 0x30, 8)]
    # ltr marks the task descriptor busy (type 9 -> 0xb) in memory.
    want_slots = [0x30 | (base << 16), 0, 0x00AF9A000000FFFF, 0x00CF92000000FFFF,
                  0x00808B0000000000, 0]
    for i, (have, w) in enumerate(zip(slots, want_slots)):
        if have != w:
            problems.append(f"head_gdt slot {i * 8:#x} is {have:#018x}, expected {w:#018x}")
    return problems


def mode_register_problems(regs):
    """Task and LDT registers, paging and long mode on."""
    problems = []
    # CR0.ET reads as one on QEMU's processors whatever was written.
    checks = [("tr", regs["tr"], 0x20), ("ldt", regs["ldt"], 0),
              ("cr0 without ET", regs["cr0"] & ~0x10, 0x80000001),
              ("cr4 PAE", regs["cr4"] & 0x20, 0x20), ("efer LME+LMA", regs["efer"] & 0x500, 0x500)]
    for what, have, w in checks:
        if have != w:
            problems.append(f"{what} is {have:#x}, expected {w:#x}")
    return problems


def kernel_table_problems(fields):
    """The 32-bit road's tables at the kernel's entry: the last six pages of
    the claimed memory, in the copy."""
    output = as_number(fields.get("tl.image.output"))
    footprint = as_number(fields.get("tl.image.footprint"))
    cr3 = as_number(fields.get("tables.cr3"))
    if None in (output, footprint, cr3):
        return ["tables: the loader's image line or the kernel's tables line is missing"]
    want = output + footprint - PAGE_TABLE_PAGES * 4096
    if cr3 != want:
        return [f"kernel entered with CR3 {cr3:#x}, expected the last six pages below "
                f"output + footprint = {want:#x}"]
    return []
