"""What the EFI roads' judge learns of the emulated devices from QEMU's
monitor, and what it expects of the image's records from it.

PCI option ROM records (type 3): every PCI device that QEMU gives a ROM
(a ROM BAR and a ROM file, `info qtree`) gets one record after the
loader's records, in the order of the devices' locations; each record
names the device's vendor and device identifiers and its location, and
holds the ROM file byte for byte (its length and FNV-1a 64 sum), starting
with 55 AA. ROM files are found as QEMU finds them: an absolute path, or
a name in Debian's firmware folders.

The frame buffer (--expect-fb): at the breakpoint, the standard VGA's
memory BAR from `info pci` and the mode the firmware left in its display
registers (the Bochs interface in its MMIO BAR at 0x500: resolution,
depth, virtual width), against the screen record the test kernel reports.
"""
import os
import re

from report_sum import fnv1a64

ROM_FOLDERS = ("/usr/share/qemu", "/usr/share/seabios", "/usr/lib/ipxe/qemu")
STD_VGA_ID = (0x1234, 0x1111)
DISPI_MMIO_OFFSET = 0x500  # the Bochs display registers in the VGA's MMIO BAR
DISPI_XRES, DISPI_YRES, DISPI_BPP, DISPI_VIRT_WIDTH = 1, 2, 3, 6


def rom_path(name):
    if not name:
        return None
    if os.path.isabs(name):
        return name
    for folder in ROM_FOLDERS:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return path
    return None


def pci_devices(qtree):
    """The PCI devices of `info qtree`: [{bus, device, function, vendor,
    devid, romfile, rom_bar}] in location order."""
    devices = []
    for block in re.split(r"\n\s*dev: ", qtree):
        m = re.search(r"class [^,]*, addr ([0-9a-f]{2}):([0-9a-f]{2})\.([0-9a-f]), pci id ([0-9a-f]{4}):([0-9a-f]{4})",
                      block)
        if not m:
            continue
        rom = re.search(r'^\s*romfile = "([^"]*)"', block, re.M)
        devices.append({
            "bus": int(m.group(1), 16), "device": int(m.group(2), 16), "function": int(m.group(3), 16),
            "vendor": int(m.group(4), 16), "devid": int(m.group(5), 16),
            "romfile": rom.group(1) if rom else "",
            "rom_bar": re.search(r"^\s*bar 6: ", block, re.M) is not None,
        })
    return sorted(devices, key=lambda d: (d["bus"], d["device"], d["function"]))


def with_rom(devices):
    return [d for d in devices if d["rom_bar"] and d["romfile"]]


def pci_rom_problems(fields, devices, first):
    """The kernel's setup records from index `first` on against the devices
    with a ROM; returns (problems, records the image added)."""
    num = lambda key: int(fields[key], 0) if key in fields else None
    expected = with_rom(devices)
    problems = []
    for k, d in enumerate(expected):
        i = first + k
        where = f"PCI ROM record {k} (setup record {i}) for {d['bus']:02x}:{d['device']:02x}.{d['function']}"
        if num(f"setup_record.{i}.type") != 3:
            problems.append(f"{where}: setup record {i} has type {fields.get(f'setup_record.{i}.type')}")
            continue
        have = tuple(num(f"setup_record.{i}.{key}") for key in ("vendor", "devid", "segment", "bus", "device", "function"))
        want = (d["vendor"], d["devid"], 0, d["bus"], d["device"], d["function"])
        if have != want:
            problems.append(f"{where}: vendor, device, segment, bus, device, function {have}, QEMU has {want}")
        path = rom_path(d["romfile"])
        if path is None:
            problems.append(f"{where}: no ROM file {d['romfile']!r} to judge it by")
            continue
        with open(path, "rb") as f:
            rom = f.read()
        if num(f"setup_record.{i}.rom_length") != len(rom) or num(f"setup_record.{i}.bytes") != len(rom) + 0x30:
            problems.append(f"{where}: rom_length {fields.get(f'setup_record.{i}.rom_length')} and payload "
                            f"{fields.get(f'setup_record.{i}.bytes')}, the ROM file {path} has {len(rom):#x} bytes")
        if num(f"setup_record.{i}.rom_sig") != 0xAA55 or num(f"setup_record.{i}.rom_sum") != fnv1a64(rom):
            problems.append(f"{where}: image starts {fields.get(f'setup_record.{i}.rom_sig')}, sum "
                            f"{fields.get(f'setup_record.{i}.rom_sum')}; the ROM file's sum is {fnv1a64(rom):#x}")
    after = first + len(expected)
    if num(f"setup_record.{after}.type") == 3:
        problems.append(f"setup record {after} is one more PCI ROM record than QEMU has devices with a ROM")
    return problems, len(expected)


def bar_of(info_pci, vendor_devid, bar):
    """(start, end) of one BAR of the first device with this identity in `info pci`."""
    ident = f"{vendor_devid[0]:04x}:{vendor_devid[1]:04x}"
    for block in re.split(r"\n\s*Bus\s+", info_pci):
        if f"PCI device {ident}" not in block:
            continue
        m = re.search(rf"BAR{bar}: .*? at (0x[0-9a-f]+) \[(0x[0-9a-f]+)\]", block)
        if m:
            return int(m.group(1), 16), int(m.group(2), 16) + 1
    return None


def read_words(monitor, address, count):
    """count 16-bit words of physical memory (MMIO included) through the monitor."""
    text = monitor.command(f"xp /{count}hx {address:#x}")
    return [int(v, 16) for v in re.findall(r"0x([0-9a-f]{4})\b", text.split(":", 1)[-1])][:count]


def std_vga_mode(monitor):
    """The standard VGA's memory BAR and the mode in its display registers,
    or None when there is no such device."""
    info = monitor.command("info pci")
    memory, mmio = bar_of(info, STD_VGA_ID, 0), bar_of(info, STD_VGA_ID, 2)
    if memory is None or mmio is None:
        return None
    regs = read_words(monitor, mmio[0] + DISPI_MMIO_OFFSET, 10)
    if len(regs) < 10:
        return None
    return {"memory": memory, "width": regs[DISPI_XRES], "height": regs[DISPI_YRES],
            "depth": regs[DISPI_BPP], "virt_width": regs[DISPI_VIRT_WIDTH]}


def frame_buffer_problems(fields, mode):
    """The screen record against the VGA's mode: a frame-buffer record of
    that geometry, in 32-bit BGR order, inside the memory BAR."""
    if mode is None:
        return ["no standard VGA with its memory and MMIO BARs in QEMU's info pci"]
    num = lambda key: int(fields[key], 0) if key in fields else None
    if mode["depth"] != 32:
        return [f"the VGA is in a {mode['depth']}-bit mode; the judge knows the 32-bit layout only"]
    line = mode["virt_width"] * 4
    want = {"kind": 0x70, "width": mode["width"], "height": mode["height"], "depth": 32, "line": line,
            "size": line * mode["height"], "red_bits": 8, "red_shift": 16, "green_bits": 8, "green_shift": 8,
            "blue_bits": 8, "blue_shift": 0, "spare_bits": 8, "spare_shift": 24, "pages": 1, "caps": 1}
    problems = [f"screen record {k}={fields.get('fb.' + k)}, the VGA's mode gives {v:#x}"
                for k, v in want.items() if num("fb." + k) != v]
    start, end = mode["memory"]
    base = num("fb.base")
    if base is None or not (start <= base and base + line * mode["height"] <= end):
        problems.append(f"frame buffer base {fields.get('fb.base')} with {line * mode['height']:#x} bytes "
                        f"is not inside the VGA's memory BAR [{start:#x}, {end:#x})")
    return problems
