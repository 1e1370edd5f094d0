"""The e820 table the kernel was handed: against the memory QEMU was given
(--expect-e820-ram), and on the EFI roads against the firmware's memory map
(types, merging, the overflow record beyond 128 slots, firmware_info)."""
from report_lines import as_number
from report_sum import fnv1a64


def e820_ram_problems(fields, mib):
    """The kernel's e820 slots against the memory QEMU was given: every slot
    non-empty, ordered and disjoint among the usable ones, usable RAM within
    1 MiB of what QEMU has (the firmware keeps a little for itself and the
    legacy holes), and above 4 GiB exactly what QEMU puts there."""
    problems = []
    count = as_number(fields.get("e820.count"))
    if count is None:
        return ["e820: no count in the report"]
    slots = []
    for i in range(min(count, 128)):
        b, n, t = (as_number(fields.get(f"e820.{i}.{k}")) for k in ("base", "length", "type"))
        if None in (b, n, t):
            return [f"e820: slot {i} missing from the report"]
        slots.append((b, n, t))
    ram = sorted((b, b + n) for b, n, t in slots if t == 1 and n)
    for (b0, e0), (b1, e1) in zip(ram, ram[1:]):
        if b1 < e0:
            problems.append(f"e820: usable ranges [{b0:#x}, {e0:#x}) and [{b1:#x}, {e1:#x}) overlap")
    total = sum(e - b for b, e in ram)
    given = mib << 20
    if not (given - (1 << 20) <= total <= given):
        problems.append(f"e820: {total:#x} bytes of usable RAM, QEMU has {given:#x}")
    if not any(b == 0 for b, e in ram):
        problems.append("e820: no usable RAM at address 0")
    # QEMU's pc machine keeps all of its RAM below 4 GiB up to 3.5 GiB; from
    # there on only the first 3 GiB, the rest above 4 GiB.
    high_given = given - (3 << 30) if given >= 0xE0000000 else 0
    high = sum(e - max(b, 1 << 32) for b, e in ram if e > 1 << 32)
    if high != high_given:
        problems.append(f"e820: {high:#x} bytes of RAM above 4 GiB, QEMU has {high_given:#x} there")
    return problems


EFI_RANGE_TYPE = [2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7]
EFI_LOADER_TAG = 0x34364C45  # "EL64"
E820_CAPACITY = 128


def efi_map_to_e820(descriptors):
    """The e820 table the map should give: [(base, length, type)]; a
    descriptor extends the last slot only when type and end meet."""
    slots = []
    for dtype, start, pages in descriptors:
        if dtype >= len(EFI_RANGE_TYPE):
            continue
        t = EFI_RANGE_TYPE[dtype]
        if slots and slots[-1][2] == t and slots[-1][0] + slots[-1][1] == start:
            slots[-1] = (slots[-1][0], slots[-1][1] + pages * 4096, t)
        else:
            slots.append((start, pages * 4096, t))
    return slots


def efi_problems(fields, memory_bytes, below_4g=None):
    """firmware_info, the e820 table and the overflow record against the
    firmware map the kernel found; returns (problems, records the image added).
    below_4g: how much of the memory QEMU keeps below 4 GiB (the rest lies
    from 4 GiB up); None: all of it."""
    problems, descriptors = firmware_info_problems(fields)
    if descriptors is None:
        return problems, 0
    want = efi_map_to_e820(descriptors)
    problems += e820_slot_problems(fields, want)
    extra = 0
    if len(want) > E820_CAPACITY:
        extra = 1
        problems += overflow_record_problems(fields, want[E820_CAPACITY:])
    problems += ram_coverage_problems(descriptors, memory_bytes, below_4g)
    return problems, extra


def firmware_info_problems(fields):
    """(problems, the map's descriptors [(type, start, pages)] as the kernel
    read them, or None when firmware_info does not name a map to read)."""
    problems = []
    def num(key):
        return as_number(fields.get(key))
    if num("firmware.tag") != EFI_LOADER_TAG:
        return [f"firmware_info: loader_tag {fields.get('firmware.tag')}, expected EL64"], None
    if "tl.efi.systab" in fields and num("firmware.systab") != num("tl.efi.systab"):
        problems.append(f"firmware_info: system table {fields.get('firmware.systab')}, "
                        f"the loader had {fields.get('tl.efi.systab')}")
    if num("firmware.above_1m_kib") != 0x8000:
        problems.append(f"above_1m_kib {fields.get('firmware.above_1m_kib')}, expected 0x8000")
    dsize, nbytes = num("firmware.desc_size"), num("firmware.map_bytes")
    if not dsize or dsize < 40 or nbytes is None or nbytes % dsize:
        return problems + [f"firmware_info: map of {nbytes} bytes in descriptors of {dsize}"], None
    count = int(fields.get("efi_map.count_lines", "0"))
    if count != nbytes // dsize:
        return problems + [f"the kernel read {count} map descriptors, firmware_info names {nbytes // dsize}"], None
    descriptors = [(num(f"efi_map.{i}.type"), num(f"efi_map.{i}.start"), num(f"efi_map.{i}.pages"))
                   for i in range(count)]
    return problems, descriptors


def e820_slot_problems(fields, want):
    """The e820 count and slots against the ones the map gives (the first
    slot that differs only)."""
    problems = []
    have_count = as_number(fields.get("e820.count"))
    if have_count != min(len(want), E820_CAPACITY):
        problems.append(f"e820 count {have_count}, the map gives {len(want)} slots")
    for i, (base, length, t) in enumerate(want[:E820_CAPACITY]):
        have = tuple(as_number(fields.get(f"e820.{i}.{k}")) for k in ("base", "length", "type"))
        if have != (base, length, t):
            problems.append(f"e820 slot {i} is {have}, the map gives {(hex(base), hex(length), t)}")
            break
    return problems


def overflow_record_problems(fields, beyond):
    """The slots beyond the table's 128 in the last setup record (type 1)."""
    k = int(fields.get("setup_record.count_lines", "0")) - 1
    payload = b"".join(b.to_bytes(8, "little") + n.to_bytes(8, "little") + t.to_bytes(4, "little")
                       for b, n, t in beyond)
    have = tuple(as_number(fields.get(f"setup_record.{k}.{f}")) for f in ("type", "bytes", "sum"))
    if k < 0 or have != (1, len(payload), fnv1a64(payload)):
        return [f"last setup record {have}, expected the e820 overflow record "
                f"(1, {len(payload)}, {fnv1a64(payload):#x})"]
    return []


def ram_coverage_problems(descriptors, memory_bytes, below_4g):
    """Every byte of RAM from 1 MiB to the top QEMU gave is in the map, as
    some kind of memory (not I/O space): below 4 GiB, and above it the
    rest when QEMU put some there."""
    problems = []
    ram = sorted((b, b + p * 4096) for t, b, p in descriptors if t not in (11, 12))
    low = memory_bytes if below_4g is None else min(memory_bytes, below_4g)
    given = [(0x100000, low)]
    if memory_bytes > low:
        given.append((1 << 32, (1 << 32) + memory_bytes - low))
    for start, top in given:
        at = start
        for b, e in ram:
            if e <= at:
                continue
            if b > at:
                break
            at = e
        if at < top:
            problems.append(f"the e820 table describes RAM from {start:#x} only up to {at:#x} of {top:#x}")
    return problems


def memory_size(text):
    """QEMU's -m value in bytes ("3G", "512M", "2048")."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text) << 20


def firmware_map_judgement(args, fields):
    """On the EFI roads, whenever the kernel reports the firmware's map:
    (problems, the records the image added)."""
    if args.road in ("efi", "pe") and "efi_map.count_lines" in fields:
        below_4g = memory_size(args.max_ram_below_4g) if args.max_ram_below_4g else None
        return efi_problems(fields, memory_size(args.memory), below_4g)
    if args.road in ("efi", "pe") and "firmware.tag" in fields:
        return ["the kernel found no firmware memory map"], 0
    return [], 0
